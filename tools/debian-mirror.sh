#!/usr/bin/env bash
# Prints the Debian archive this machine's apt uses for bookworm (the first
# source of type deb that lists the suite), so a debootstrap fetches from the
# same mirror as apt does and from no other host. SONVALE_DEBIAN_MIRROR
# overrides it. Exits 1, saying so, when apt names no such source.
set -euo pipefail

if [ -n "${SONVALE_DEBIAN_MIRROR:-}" ]; then
  printf '%s\n' "$SONVALE_DEBIAN_MIRROR"
  exit 0
fi

etc=${SONVALE_APT_ETC:-/etc/apt}
files=()
[ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
for f in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] && files+=("$f")
done

mirror=""
for f in "${files[@]}"; do
  case "$f" in
    *.sources)
      # deb822 stanzas: Types, URIs, Suites (and Enabled), blank-line separated.
      mirror=$(awk '
        function done_stanza() {
          if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && enabled != "no" && uris != "") {
            split(uris, u, " "); print u[1]; found = 1; exit
          }
          types = ""; uris = ""; suites = ""; enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { done_stanza(); next }
        {
          line = $0
          field = tolower(line); sub(/:.*/, "", field)
          value = line; sub(/^[^:]*:[ \t]*/, "", value); gsub(/[ \t]+/, " ", value); sub(/ $/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") suites = value
          else if (field == "enabled") enabled = tolower(value)
        }
        END { if (!found) done_stanza() }' "$f")
      ;;
    *)
      # One-line form: deb [options] URI SUITE COMPONENT...
      mirror=$(awk '
        /^[ \t]*deb[ \t]/ {
          line = $0; sub(/[ \t]*#.*/, "", line); sub(/\[[^]]*\]/, "", line)
          n = split(line, w, /[ \t]+/)
          i = (w[1] == "" ? 2 : 1)
          if (w[i] == "deb" && w[i + 2] == "bookworm") { print w[i + 1]; exit }
        }' "$f")
      ;;
  esac
  [ -n "$mirror" ] && break
done

if [ -z "$mirror" ]; then
  echo "debian-mirror: apt names no bookworm source in $etc/sources.list*; set SONVALE_DEBIAN_MIRROR" >&2
  exit 1
fi
printf '%s\n' "${mirror%/}"
