#!/usr/bin/env bash
# Checks validate-lv2.sh itself, on a studio machine's layout made in a temporary folder:
#  - a plug-in folder holding the LV2 vocabularies and another vendor's bundle whose Turtle has
#    errors of its own (also in the temporary home's ~/.lv2 and on LV2_PATH): our bundle still
#    passes;
#  - copies of our bundle with one broken statement added to its Turtle: each fails.
# Usage: validate-lv2-test.sh BUNDLE_DIR [LV2_VOCABULARY_DIR]
set -u

bundle=${1:-}
vocab=${2:-/usr/lib/lv2}
here=$(cd "$(dirname "$0")" && pwd)
validate="$here/validate-lv2.sh"

[ -f "$bundle/manifest.ttl" ] || { echo "validate-lv2-test: no manifest.ttl in '$bundle'" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The installed folder: every bundle there now, and a faulty one beside them.
mkdir -p "$work/lib/lv2" "$work/home/.lv2"
for b in "$vocab"/*.lv2; do
    ln -s "$b" "$work/lib/lv2/$(basename "$b")"
done
faulty="$work/lib/lv2/zz-faulty-meters.lv2"
mkdir -p "$faulty"
cat > "$faulty/manifest.ttl" <<'EOF'
@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .

<urn:example:faulty-meters>
	a lv2:Plugin ;
	lv2:binary <faulty.so> ;
	rdfs:seeAlso <faulty.ttl> .
EOF
cat > "$faulty/faulty.ttl" <<'EOF'
@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .
@prefix ui:   <http://lv2plug.in/ns/extensions/ui#> .
@prefix doap: <http://usefulinc.com/ns/doap#> .

<urn:example:faulty-meters>
	a lv2:Plugin ;
	doap:name "Faulty meters" ;
	ui:ui <urn:example:faulty-meters#not-a-ui> ;
	lv2:noSuchProperty 3 ;
	lv2:port [
		a lv2:InputPort , lv2:ControlPort ;
		lv2:index "zero" ;
		lv2:symbol "level" ;
		lv2:name "Level"
	] .
EOF
: > "$faulty/faulty.so"
cp -r "$faulty" "$work/home/.lv2/"

failures=0
expect()
{
    local want=$1 name=$2
    shift 2
    local out status
    out=$(HOME="$work/home" LV2_PATH="$work/home/.lv2:$work/lib/lv2" "$@" 2>&1)
    status=$?
    if { [ "$want" = pass ] && [ $status -eq 0 ]; } || { [ "$want" = fail ] && [ $status -ne 0 ]; }; then
        echo "ok: $name (exit $status)"
    else
        echo "FAILED: $name: expected to $want, exit $status"
        printf '%s\n' "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

# The fixture really is faulty: validated the way ours is, it fails.
expect fail "the faulty fixture bundle fails on its own" bash "$validate" "$faulty" "$work/lib/lv2"

expect pass "our bundle passes with a faulty bundle installed beside it" bash "$validate" "$bundle" "$work/lib/lv2"

# One broken statement at a time in a copy of our own Turtle.
uri=$(sed -nE 's/^<([^>]+)>$/\1/p' "$bundle/manifest.ttl" | head -n 1)
broken=(
    "<$uri> <http://lv2plug.in/ns/lv2core#noSuchProperty> 1 ."
    "<$uri> <http://lv2plug.in/ns/extensions/ui#ui> \"not a user interface\" ."
    "<$uri> <http://lv2plug.in/ns/lv2core#port> [ a <http://lv2plug.in/ns/lv2core#NoSuchPort> ] ."
)
for statement in "${broken[@]}"; do
    copy="$work/broken.lv2"
    rm -rf "$copy"
    cp -r "$bundle" "$copy"
    printf '\n%s\n' "$statement" >> "$copy/dsp.ttl"
    expect fail "our bundle with: $statement" bash "$validate" "$copy" "$work/lib/lv2"
done

[ $failures -eq 0 ]
