#!/usr/bin/env bash
# Checks the built LV2 bundle's Turtle against the LV2 vocabularies with sord_validate and with
# lv2_validate (lv2-dev's own list of vocabularies): every class and property it uses must be defined
# and every value in range. sord_validate exits 0 on a file it cannot parse, so its error lines are
# counted here as well as its exit status.
# Only the LV2 vocabulary bundles (lv2-dev's) are read beside ours: other plug-ins installed in the
# same folder (or in ~/.lv2, or on LV2_PATH) carry Turtle errors of their own that are not ours to
# report.
# Usage: validate-lv2.sh BUNDLE_DIR [LV2_VOCABULARY_DIR]
set -u

bundle=${1:-}
vocab=${2:-/usr/lib/lv2}

fail()
{
    echo "validate-lv2: $*" >&2
    exit 1
}

[ -n "$bundle" ] || fail "usage: validate-lv2.sh BUNDLE_DIR [LV2_VOCABULARY_DIR]"
[ -f "$bundle/manifest.ttl" ] || fail "no manifest.ttl in '$bundle': build crestel_plugin_LV2 first"
[ -f "$vocab/core.lv2/lv2core.ttl" ] || fail "no LV2 vocabularies in '$vocab': install lv2-dev (tools/deps.sh)"
command -v sord_validate > /dev/null 2>&1 || fail "sord_validate not found: install sordi (tools/deps.sh)"

# The LV2 vocabulary bundles, as lv2-dev installs them.
specs=(atom buf-size core data-access dynmanifest event instance-access log midi morph options
       parameters patch port-groups port-props presets resize-port schemas state time ui units
       uri-map urid worker)

shopt -s nullglob
vocabFiles=()
for spec in "${specs[@]}"; do
    files=("$vocab/$spec.lv2"/*.ttl)
    [ ${#files[@]} -gt 0 ] || fail "no '$spec.lv2' vocabulary in '$vocab': install lv2-dev (tools/deps.sh)"
    vocabFiles+=("${files[@]}")
done
bundleFiles=("$bundle"/*.ttl)

# Every file the manifest points at (binaries, further Turtle) must be in the bundle.
missing=0
while IFS= read -r ref; do
    file=$(printf '%b' "${ref//%/\\x}")
    if [ ! -f "$bundle/$file" ]; then
        echo "error: manifest.ttl names '$file', which is not in the bundle"
        missing=$((missing + 1))
    fi
done < <(grep -oE '(lv2:binary|rdfs:seeAlso)[[:space:]]+<[^>:]+>' "$bundle/manifest.ttl" | sed -E 's/.*<(.*)>/\1/' | sort -u)

# Runs one validator; prints its output and its counts.
check()
{
    local name=$1
    shift
    local out status errors skipped warnings
    # lv2_validate spreads one error over indented lines; they are joined so each error is one line.
    out=$("$@" 2>&1)
    status=$?
    out=$(printf '%s\n' "$out" | awk '/^[[:space:]]+/ && NR > 1 { sub (/^[[:space:]]+/, "\t"); line = line $0; next }
                                      { if (NR > 1) print line; line = $0 } END { print line }')
    errors=$(printf '%s\n' "$out" | grep -cE '^error' || true)
    skipped=$(printf '%s\n' "$out" | grep -F "Skipping file" | grep -cF "$bundle" || true)
    warnings=$(printf '%s\n' "$out" | grep -ciE '^warning' || true)

    printf '%s\n' "$out"
    echo "validate-lv2: $name: $errors errors, $warnings warnings, $skipped unread, exit $status"

    [ "$errors" -eq 0 ] && [ "$skipped" -eq 0 ] && [ "$status" -eq 0 ]
}

failed=0
check "sord_validate (${#bundleFiles[@]} bundle files, ${#vocabFiles[@]} vocabulary files)" \
    sord_validate -l "${vocabFiles[@]}" "${bundleFiles[@]}" || failed=1
if command -v lv2_validate > /dev/null 2>&1; then
    # lv2_validate splits its arguments at spaces, and the bundle's name has some: it reads copies.
    copies=$(mktemp -d)
    trap 'rm -rf "$copies"' EXIT
    cp "${bundleFiles[@]}" "$copies/"
    bundle=$copies check lv2_validate lv2_validate "$copies"/*.ttl || failed=1
else
    echo "validate-lv2: lv2_validate not found: install lv2-dev (tools/deps.sh)"
    failed=1
fi

echo "validate-lv2: $missing files named by the manifest missing"
[ "$failed" -eq 0 ] && [ "$missing" -eq 0 ]
