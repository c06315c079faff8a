; The Windows installer of vortanexa-uploader (NSIS 3, 64-bit Unicode stub).
;
; Per user, without elevation: the program and its third-party notices go to
; %LOCALAPPDATA%\Programs\Vortanexa, with a Start-menu shortcut, an
; uninstaller and an entry under HKCU's Uninstall key. The program finds
; and loads the WebView2 runtime itself; nothing of Microsoft's is needed
; beside it. An interactive install runs the program's own runtime check
; (vortanexa-uploader.exe --setup-webview2: silent when a runtime that is
; new enough is there, else it asks, then runs Microsoft's bootstrapper once
; its signature is verified). A silent install, when EdgeUpdate records no
; runtime, runs the shipped bootstrapper silently, or, when none is shipped,
; leaves the check to the program's first start. Uninstalling removes the
; program and WebView2's cache, never the user's pending upload state
; (%APPDATA%\Vortanexa\upload-state.json) nor the server's address
; (%APPDATA%\Vortanexa\config.json).
;
; The server's address: /SERVER=URL on the command line (for silent,
; office-wide installs), or the page "Servidor" of an interactive install,
; shown once the files are in place. The installed program checks the
; address and writes config.json (vortanexa-uploader.com --set-server URL):
; the one check of every address (https, or http to this computer only) and
; the folder the program reads, beside the state file in the user's
; %APPDATA%\Vortanexa, since this installer installs per user. An empty
; address keeps the setting there is. A silent install whose /SERVER= is
; refused ends with status 2, the program installed and config.json as it
; was; an interactive one shows the reason and stays on the page.
;
; Defines (makensis -D...), set by the build (cmd/uploader/windows.cmake):
;   VX_VERSION       product version, e.g. 1.0.0
;   VX_EXE, VX_COM   the two faces of the program
;   VX_NOTICES       THIRD-PARTY-NOTICES.txt (packaging/windows/notices.cmake)
;   VX_ICON          the application icon (.ico)
;   VX_OUTFILE       the installer to write
;   VX_BOOTSTRAPPER  optional: MicrosoftEdgeWebview2Setup.exe
;   VX_DEFAULT_SERVER the program's built-in server address, named on the page
;   VX_SIGN          optional: the command that signs the file it is given in
;                    place (packaging/windows/sign.sh, set by installer.cmake)

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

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
!define RUNTIME_STATE "Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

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
Page custom ServerPageShow ServerPageLeave
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

; The server's address to save: /SERVER=, or what the page took. Empty:
; the setting stays as it is.
Var Server
Var ServerField
Var ServerNote

; $Server = the value of /SERVER= among the installer's parameters: up to
; the next blank, or up to the closing quote of /SERVER="..." or
; "/SERVER=...". Not GetOptions: it would end the value at its first "/".
Function .onInit
  ${GetParameters} $R0
  StrCpy $Server ""
  StrLen $R1 $R0
  StrCpy $R2 0
server_find:
  IntCmp $R2 $R1 server_none 0 server_none
  StrCpy $R3 $R0 8 $R2
  StrCmp $R3 "/SERVER=" server_found
  IntOp $R2 $R2 + 1
  Goto server_find
server_found:
  StrCpy $R6 " "
  IntCmp $R2 0 server_value
  IntOp $R4 $R2 - 1
  StrCpy $R3 $R0 1 $R4
  StrCmp $R3 '"' 0 server_value
  StrCpy $R6 '"'
server_value:
  IntOp $R2 $R2 + 8
  StrCpy $R3 $R0 1 $R2
  StrCmp $R3 '"' 0 server_copy
  StrCpy $R6 '"'
  IntOp $R2 $R2 + 1
server_copy:
  IntCmp $R2 $R1 server_none 0 server_none
  StrCpy $R3 $R0 1 $R2
  StrCmp $R3 $R6 server_none
  StrCpy $Server "$Server$R3"
  IntOp $R2 $R2 + 1
  Goto server_copy
server_none:
FunctionEnd

; Saves $Server through the installed program, which checks it and writes
; config.json. $0 = its exit status (0: saved), $1 = what it said.
Function SaveServer
  nsExec::ExecToStack '"$INSTDIR\vortanexa-uploader.com" --set-server "$Server"'
  Pop $0
  Pop $1
  DetailPrint "$1"
FunctionEnd

Function ServerPageShow
  !insertmacro MUI_HEADER_TEXT "Servidor" "O endereco do servidor que recebe os XMLs"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 40u "Endereco do servidor (https://...). Deixe em branco para manter o endereco atual, ou o padrao desta versao: ${VX_DEFAULT_SERVER}. Ele tambem pode ser trocado depois, na tela de entrada do programa."
  Pop $0
  ${NSD_CreateText} 0 44u 100% 13u "$Server"
  Pop $ServerField
  ${NSD_CreateLabel} 0 64u 100% 48u ""
  Pop $ServerNote
  nsDialogs::Show
FunctionEnd

Function ServerPageLeave
  ${NSD_GetText} $ServerField $Server
  StrCmp $Server "" done
  Call SaveServer
  StrCmp $0 "0" done
  ; Refused: the reason under the field, and the page stays.
  ${NSD_SetText} $ServerNote "$1"
  Abort
done:
FunctionEnd

!ifdef VX_BOOTSTRAPPER
; $0 = 1 when EdgeUpdate records a WebView2 runtime, machine-wide or for
; this user: the version Microsoft documents (Clients, "pv") or the folder
; the program loads it from (ClientState, "EBWebView"); else 0. Only a
; silent install with a shipped bootstrapper asks.
Function RuntimeInstalled
  SetRegView 32
  ReadRegStr $0 HKLM "SOFTWARE\${RUNTIME_STATE}" "EBWebView"
  StrCmp $0 "" 0 found
  ReadRegStr $0 HKCU "Software\${RUNTIME_STATE}" "EBWebView"
  StrCmp $0 "" 0 found
  ReadRegStr $0 HKLM "SOFTWARE\${RUNTIME_CLIENT}" "pv"
  StrCmp $0 "" 0 +2
  ReadRegStr $0 HKCU "Software\${RUNTIME_CLIENT}" "pv"
  StrCmp $0 "" missing
  StrCmp $0 "0.0.0.0" missing found
found:
  SetRegView 64
  StrCpy $0 1
  Return
missing:
  SetRegView 64
  StrCpy $0 0
FunctionEnd
!endif

Function WebViewStep
  IfSilent silent
  ; The program's own check: it decides from what its loader finds.
  ExecWait '"$INSTDIR\vortanexa-uploader.exe" --setup-webview2' $1
  Goto done
silent:
!ifdef VX_BOOTSTRAPPER
  Call RuntimeInstalled
  StrCmp $0 1 done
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

  ; A silent install saves /SERVER= here; an interactive one on its page.
  ${If} ${Silent}
  ${AndIf} $Server != ""
    Call SaveServer
    ${If} $0 != "0"
      DetailPrint "o endereco do servidor nao foi salvo"
      SetErrorLevel 2
    ${EndIf}
  ${EndIf}

  Call WebViewStep
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\vortanexa-uploader.exe"
  Delete "$INSTDIR\vortanexa-uploader.com"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\MicrosoftEdgeWebview2Setup.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Vortanexa.lnk"
  ; WebView2's cache; the pending upload state and the server's address
  ; (config.json) live under $APPDATA and stay.
  RMDir /r "$LOCALAPPDATA\Vortanexa\WebView2"
  RMDir "$LOCALAPPDATA\Vortanexa"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
