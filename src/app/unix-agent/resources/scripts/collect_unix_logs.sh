#!/bin/sh
# Gathers what support needs to look at an agent into one archive: the
# agent's logs, its configuration files with every value that may be a
# secret masked, its version, the OS release, the state of its service and
# the free disk space. The archive is written into a private folder of the
# data directory (0700, owned by the caller), is readable by its owner only,
# and its path is printed on the last line. Any failure ends with a
# non-zero exit code and leaves no archive behind.
#
# The agent fills in the placeholders below when it unpacks the script.

DATA_DIR=%DATA_DIR%
PROGRAM_DIR=%PROGRAM_DIR%
AGENT=%AGENT%

umask 077
MASK='***********'
OUT_DIR="$DATA_DIR/collected_logs"
WORK=""

fail() {
    echo "Log collection failed: $*" >&2
    [ -n "$WORK" ] && rm -rf "$WORK"
    exit 1
}

[ -d "$DATA_DIR" ] || fail "no data directory $DATA_DIR"

# The output folder: a real directory of ours, never a link to elsewhere.
[ -L "$OUT_DIR" ] && fail "$OUT_DIR is a symbolic link"
if [ ! -d "$OUT_DIR" ]; then
    mkdir -m 0700 "$OUT_DIR" || fail "cannot create $OUT_DIR"
fi
[ -d "$OUT_DIR" ] && [ ! -L "$OUT_DIR" ] || fail "$OUT_DIR is not a directory"
[ "$(stat -c %u "$OUT_DIR")" = "$(id -u)" ] || fail "$OUT_DIR belongs to someone else"
chmod 0700 "$OUT_DIR" || fail "cannot restrict $OUT_DIR"

WORK=$(mktemp -d "$OUT_DIR/.collect.XXXXXX") || fail "cannot create a working folder"
STAGE="$WORK/corvanta-agent-logs"
mkdir "$STAGE" "$STAGE/config" "$STAGE/system" || fail "cannot create the staging folders"

# Logs: links are kept as links, never followed (the per-user log folders
# are writable by everybody).
if [ -d "$DATA_DIR/logs" ]; then
    (cd "$DATA_DIR" && tar -cf - logs) | (cd "$STAGE" && tar -xf -) || fail "cannot copy the logs"
fi

# Configuration: sections, comments and keys stay; a value is shown only when
# it is a yes/no or a plain number under a key that names no secret, or when
# its key is one of the plain connection settings. Everything else, and
# every sealed entry, is masked.
mask_config() {
    awk -v mask="$MASK" '
    BEGIN {
        split("Host AgentHostOverride Port ProxyHost ProxyPort ProxyType ProxyTunnel ProxyAutoDiscovery " \
              "UserProxyAutoDiscovery LocationId Version BasePath MachineId NodeId AgentType", names, " ")
        for (i in names) plain[names[i]] = 1
    }
    /^[ \t]*([;#].*)?$/ || /^[ \t]*\[.*\][ \t]*$/ { print; next }
    {
        eq = index($0, "=")
        if (eq == 0) { print mask; next }
        key = substr($0, 1, eq - 1)
        value = substr($0, eq + 1)
        name = key
        gsub(/^[ \t]+|[ \t]+$/, "", name)
        lower = tolower(name)
        secret = (lower ~ /pass|secret|token|key|uid|auth|cred|session|cert|sign|pin|salt/) || (name ~ /^V2/)
        shown = (name in plain) && !secret
        if (!secret && value ~ /^[ \t]*(true|false|[+-]?[0-9]+)[ \t]*$/)
            shown = 1
        print key "=" (shown || value == "" ? value : mask)
    }' "$1"
}
if [ -d "$PROGRAM_DIR/config" ]; then
    for file in "$PROGRAM_DIR"/config/*.conf; do
        [ -f "$file" ] && [ ! -L "$file" ] || continue
        mask_config "$file" > "$STAGE/config/$(basename "$file")" || fail "cannot copy $file"
    done
fi

# Facts about the agent and the machine; a missing tool leaves a note.
{
    if [ -x "$AGENT" ]; then "$AGENT" -app-version; else echo "agent program not found: $AGENT"; fi
} > "$STAGE/system/app-version.txt" 2>&1
if [ -r /etc/os-release ]; then
    cat /etc/os-release > "$STAGE/system/os-release.txt"
else
    echo "no /etc/os-release" > "$STAGE/system/os-release.txt"
fi
{
    if command -v systemctl > /dev/null 2>&1; then
        systemctl status corvanta-agent --no-pager
    elif command -v service > /dev/null 2>&1; then
        service corvanta-agent status
    else
        echo "no service manager found"
    fi
} > "$STAGE/system/service-state.txt" 2>&1
{
    if command -v df > /dev/null 2>&1; then df -h; else echo "df not found"; fi
} > "$STAGE/system/disk-space.txt" 2>&1

# The archive appears under its final name only when it is complete.
NAME="corvanta-agent-logs-$(date -u +%Y%m%d-%H%M%S)-$$.tar.gz"
(cd "$WORK" && tar -czf "$WORK/$NAME" corvanta-agent-logs) || fail "cannot write the archive"
chmod 0600 "$WORK/$NAME" || fail "cannot restrict the archive"
mv "$WORK/$NAME" "$OUT_DIR/$NAME" || fail "cannot move the archive into $OUT_DIR"
rm -rf "$WORK"
echo "$OUT_DIR/$NAME"
exit 0
