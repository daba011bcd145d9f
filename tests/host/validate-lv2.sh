#!/usr/bin/env bash
# Checks the built LV2 bundle's Turtle against the LV2 vocabularies with sord_validate: every class
# and property it uses must be defined and every value in range. sord_validate exits 0 on a file
# it cannot parse, so its error lines are counted here as well as its exit status.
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

shopt -s nullglob
vocabFiles=("$vocab"/*.lv2/*.ttl)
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

out=$(sord_validate -l "${vocabFiles[@]}" "${bundleFiles[@]}" 2>&1)
status=$?

errors=$(printf '%s\n' "$out" | grep -cE '^error' || true)
skipped=$(printf '%s\n' "$out" | grep -F "Skipping file" | grep -cF "$bundle" || true)
warnings=$(printf '%s\n' "$out" | grep -ciE '^warning' || true)

printf '%s\n' "$out"
echo "validate-lv2: ${#bundleFiles[@]} bundle files against ${#vocabFiles[@]} vocabulary files:" \
     "$errors errors, $warnings warnings, $skipped unread, $missing missing, sord_validate exit $status"

if [ "$status" -ne 0 ] || [ "$errors" -ne 0 ] || [ "$skipped" -ne 0 ] || [ "$missing" -ne 0 ]; then
    exit 1
fi
exit 0
