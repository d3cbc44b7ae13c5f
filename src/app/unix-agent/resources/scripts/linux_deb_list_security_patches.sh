#!/bin/bash
# Prints the pending security updates (apt) as one JSON object
# {"packages":[...]}, also kept in the result file.
result="${VEMRA_DATA_PATH:?data directory not set}/list_security_patches_result"

# Package data is quoted for JSON: backslashes and double quotes escaped,
# control characters dropped.
json_text() {
    local s=${1//\\/\\\\}
    s=${s//\"/\\\"}
    printf '%s' "$s" | tr -d '\000-\037'
}

# The name-based SHA-1 UUID of a text in the OID namespace, as
# "uuidgen --sha1 --namespace @oid --name" prints it. uuidgen is not part of
# a stock Debian system; without it the same identifier is computed with
# sha1sum (the namespace's bytes, then the name).
oid_namespace='\x6b\xa7\xb8\x12\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8'
name_uuid() {
    if command -v uuidgen >/dev/null 2>&1; then
        uuidgen --sha1 --namespace @oid --name "$1"
        return
    fi
    local h
    h=$( { printf "$oid_namespace"; printf '%s' "$1"; } | sha1sum) || return 1
    h=${h%% *}
    [ "${#h}" -eq 40 ] || return 1
    # Version 5 in the time-high field, the RFC 4122 variant in clock-seq.
    local variant
    variant=$(printf '%x' $(( (0x${h:16:1} & 0x3) | 0x8 )))
    printf '%s-%s-5%s-%s%s-%s\n' "${h:0:8}" "${h:8:4}" "${h:13:3}" "$variant" "${h:17:3}" "${h:20:12}"
}
if ! command -v uuidgen >/dev/null 2>&1 && ! command -v sha1sum >/dev/null 2>&1; then
    echo "Cannot list security patches: neither uuidgen nor sha1sum is installed to make the patch identifiers" >&2
    exit 1
fi

apt update >/dev/null 2>&1
out='{"packages":['
sep=''
while IFS= read -r line; do
    read -r -a fields <<< "${line//\// }"
    [ "${#fields[@]}" -gt 2 ] || continue
    package=${fields[0]}
    source=${fields[1]}
    version=${fields[2]}
    arch=${fields[3]}
    identifier=$(name_uuid "$package-$version")
    if [ -z "$identifier" ]; then
        echo "Cannot list security patches: no identifier could be made for $package $version" >&2
        exit 1
    fi
    out+="$sep{\"name\":\"$(json_text "$package $version")\",\"title\":\"$(json_text "$package")\",\"source\":\"$(json_text "$source")\",\"arch\":\"$(json_text "$arch")\",\"identifier\":\"$(json_text "$identifier")\",\"productIdentifier\":\"$(json_text "$version")\",\"impact\":\"SECURITY\",\"type\":\"PATCH\"}"
    sep=','
done < <(apt list -u 2>/dev/null | grep security)
out+=']}'
printf '%s\n' "$out" | tee "$result"
exit 0
