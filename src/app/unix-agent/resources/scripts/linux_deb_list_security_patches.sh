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
    identifier=$(uuidgen --sha1 --namespace @oid --name "$package-$version")
    out+="$sep{\"name\":\"$(json_text "$package $version")\",\"title\":\"$(json_text "$package")\",\"source\":\"$(json_text "$source")\",\"arch\":\"$(json_text "$arch")\",\"identifier\":\"$(json_text "$identifier")\",\"productIdentifier\":\"$(json_text "$version")\",\"impact\":\"SECURITY\",\"type\":\"PATCH\"}"
    sep=','
done < <(apt list -u 2>/dev/null | grep security)
out+=']}'
printf '%s\n' "$out" | tee "$result"
exit 0
