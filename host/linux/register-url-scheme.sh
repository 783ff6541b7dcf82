#!/usr/bin/env bash
# Registers tavrello:// links for the current user: they open the given program.
# Usage: host/linux/register-url-scheme.sh /path/to/tavrello [profile]
set -euo pipefail

program="$(realpath "${1:?usage: $0 /path/to/tavrello [profile]}")"
profile="${2:-}"
[ -x "$program" ] || { echo "register-url-scheme: $program is not executable" >&2; exit 1; }
if [ -n "$profile" ] && ! [[ "$profile" =~ ^[A-Za-z0-9_-]{1,32}$ ]]; then
  echo "register-url-scheme: a profile is a plain name (letters, digits, _ and -)" >&2
  exit 1
fi

# Quoted in Exec; characters that would need escaping there are refused rather than escaped.
case "$program" in
  *[\\\"\`\$%]* | *$'\n'*) echo "register-url-scheme: unsupported characters in $program" >&2; exit 1 ;;
esac
exec_line="Exec=\"$program\""
[ -n "$profile" ] && exec_line="$exec_line --profile $profile"
exec_line="$exec_line %u"

applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
entry="$applications/tavrello.desktop"
cat >"$entry" <<DESKTOP
[Desktop Entry]
Type=Application
Version=1.0
Name=Tavrello
Comment=Live word-by-word text calls
$exec_line
Icon=tavrello
Terminal=false
Categories=Network;Chat;InstantMessaging;
MimeType=x-scheme-handler/tavrello;
StartupNotify=true
DESKTOP

if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default tavrello.desktop x-scheme-handler/tavrello || true
else
  # What xdg-mime would write.
  config="${XDG_CONFIG_HOME:-$HOME/.config}"
  mkdir -p "$config"
  list="$config/mimeapps.list"
  touch "$list"
  if ! grep -q '^\[Default Applications\]' "$list"; then printf '[Default Applications]\n' >>"$list"; fi
  sed -i '/^x-scheme-handler\/tavrello=/d' "$list"
  sed -i '/^\[Default Applications\]/a x-scheme-handler/tavrello=tavrello.desktop' "$list"
fi
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$applications" >/dev/null 2>&1 || true
echo "register-url-scheme: tavrello:// opens $program${profile:+ (profile $profile)}"
