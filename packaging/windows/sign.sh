#!/bin/sh
# Signs Windows programs in place with Authenticode (Debian's osslsigncode),
# SHA-256, with the certificate and key of a PKCS#12 file. Called by
# installer.cmake for the two programs, and by makensis for the uninstaller
# and the setup program (!uninstfinalize and !finalize in installer.nsi), so
# its settings come from the environment rather than the command line:
#   VX_SIGN_PKCS12         the PKCS#12 file (required)
#   VX_SIGN_PASSWORD_FILE  a file holding its password alone, on one line (optional;
#                          without it the PKCS#12 file must have none). The
#                          password itself never appears on a command line.
#   VX_SIGN_TIMESTAMP      an RFC 3161 time-stamp server's URL (optional)
#   VX_OSSLSIGNCODE        the signing program (default: osslsigncode)
# Each file is signed into a scratch copy that then replaces it, so a failed
# signature leaves the file as it was. Exits non-zero on the first failure.
# Usage: sign.sh FILE...
set -eu
: "${VX_SIGN_PKCS12:?sign.sh: VX_SIGN_PKCS12 names no PKCS#12 file}"
tool=${VX_OSSLSIGNCODE:-osslsigncode}
[ $# -gt 0 ] || { echo "sign.sh: no file to sign" >&2; exit 2; }

# Signs $1 in place.
sign() {
  file=$1
  set -- -pkcs12 "$VX_SIGN_PKCS12" -h sha256 -n Vortanexa
  if [ -n "${VX_SIGN_PASSWORD_FILE:-}" ]; then set -- "$@" -readpass "$VX_SIGN_PASSWORD_FILE"; fi
  if [ -n "${VX_SIGN_TIMESTAMP:-}" ]; then set -- "$@" -ts "$VX_SIGN_TIMESTAMP"; fi
  out=$file.signing
  rm -f "$out"
  if ! "$tool" sign "$@" -in "$file" -out "$out" >"$out.log" 2>&1; then
    cat "$out.log" >&2
    rm -f "$out" "$out.log"
    echo "sign.sh: could not sign $file" >&2
    exit 1
  fi
  rm -f "$out.log"
  # osslsigncode writes a file of its own mode; the program keeps its own.
  chmod --reference="$file" "$out"
  mv -f "$out" "$file"
  echo "signed $file${VX_SIGN_TIMESTAMP:+ (time-stamped)}"
}

for f in "$@"; do sign "$f"; done
