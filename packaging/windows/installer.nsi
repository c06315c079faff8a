; The Windows installer of vortanexa-uploader (NSIS 3, 64-bit Unicode stub).
;
; Per user, without elevation: the program and its third-party notices go to
; %LOCALAPPDATA%\Programs\Vortanexa, with a Start-menu shortcut, an
; uninstaller and an entry under HKCU's Uninstall key. When no WebView2
; runtime is installed, an interactive install runs the program's own
; runtime check (vortanexa-uploader.exe --setup-webview2: it asks, then runs
; Microsoft's bootstrapper once its signature is verified); a silent
; install runs the shipped bootstrapper silently, or, when none is shipped,
; leaves the check to the program's first start. Uninstalling removes the
; program and WebView2's cache, never the user's pending upload state
; (%APPDATA%\Vortanexa\upload-state.json).
;
; Defines (makensis -D...), set by the build (cmd/uploader/windows.cmake):
;   VX_VERSION       product version, e.g. 1.0.0
;   VX_EXE, VX_COM   the two faces of the program
;   VX_NOTICES       THIRD-PARTY-NOTICES.txt (packaging/windows/notices.cmake)
;   VX_ICON          the application icon (.ico)
;   VX_OUTFILE       the installer to write
;   VX_LOADER        optional: Microsoft's WebView2Loader.dll (x64)
;   VX_BOOTSTRAPPER  optional: MicrosoftEdgeWebview2Setup.exe
;   VX_SIGN          optional: the command that signs the file it is given in
;                    place (packaging/windows/sign.sh, set by installer.cmake)

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"

!ifdef VX_SIGN
; The uninstaller is signed after makensis writes it and before it is packed
; into the setup program, and the setup program once it is complete; a
; failed signature fails the build.
!uninstfinalize '${VX_SIGN} "%1"' = 0
!finalize '${VX_SIGN} "%1"' = 0
!endif

!define PRODUCT "Vortanexa"
!define PUBLISHER "Vortanexa"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vortanexa"
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${VX_OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Vortanexa"
ShowInstDetails show

VIProductVersion "${VX_VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "vortanexa-uploader"
VIAddVersionKey /LANG=0 "CompanyName" "vortanexa-uploader"
VIAddVersionKey /LANG=0 "FileDescription" "instalador do vortanexa-uploader"
VIAddVersionKey /LANG=0 "FileVersion" "${VX_VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VX_VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "vortanexa-uploader"

!define MUI_ICON "${VX_ICON}"
!define MUI_UNICON "${VX_ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\vortanexa-uploader.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

; $0 = 1 when EdgeUpdate records a WebView2 runtime, machine-wide or for
; this user; else 0.
Function RuntimeInstalled
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
  StrCmp $0 "" 0 +2
  ReadRegStr $0 HKLM "SOFTWARE\${RUNTIME_CLIENT}" "pv"
  StrCmp $0 "" 0 +2
  ReadRegStr $0 HKCU "Software\${RUNTIME_CLIENT}" "pv"
  StrCmp $0 "" missing
  StrCmp $0 "0.0.0.0" missing
  StrCpy $0 1
  Return
missing:
  StrCpy $0 0
FunctionEnd

Function WebViewStep
  Call RuntimeInstalled
  StrCmp $0 1 done
  IfSilent silent
  DetailPrint "o microsoft edge webview2 nao esta instalado"
  ExecWait '"$INSTDIR\vortanexa-uploader.exe" --setup-webview2' $1
  Goto done
silent:
!ifdef VX_BOOTSTRAPPER
  ExecWait '"$INSTDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $1
!endif
done:
FunctionEnd

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=vortanexa-uploader.exe" "${VX_EXE}"
  File "/oname=vortanexa-uploader.com" "${VX_COM}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${VX_NOTICES}"
!ifdef VX_LOADER
  File "/oname=WebView2Loader.dll" "${VX_LOADER}"
!endif
!ifdef VX_BOOTSTRAPPER
  File "/oname=MicrosoftEdgeWebview2Setup.exe" "${VX_BOOTSTRAPPER}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Vortanexa.lnk" "$INSTDIR\vortanexa-uploader.exe" "" \
      "$INSTDIR\vortanexa-uploader.exe" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VX_VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\vortanexa-uploader.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1

  Call WebViewStep
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\vortanexa-uploader.exe"
  Delete "$INSTDIR\vortanexa-uploader.com"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\MicrosoftEdgeWebview2Setup.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Vortanexa.lnk"
  ; WebView2's cache; the pending upload state lives under $APPDATA and stays.
  RMDir /r "$LOCALAPPDATA\Vortanexa\WebView2"
  RMDir "$LOCALAPPDATA\Vortanexa"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
