# Web face: npm tooling, staging and page tests. Included by the top-level Makefile;
# also usable alone: make -f mk/web.mk test-web
#
#   web-deps  installs the pinned npm packages (npm ci) when node_modules is missing or older
#             than package-lock.json; needs only the npm registry
#   face      copies the fonts and their licences into Source/face/ and stages the whole page,
#             flat, in build/face/ (tools/stage-face.mjs)
#   test-web  runs the page tests (node --test tests/web/) in headless Chromium

WEB_ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST)))..)
NODE ?= node
NPM ?= npm
WEB_STAMP := $(WEB_ROOT)/node_modules/.package-lock.json

.PHONY: web-deps face test-web

web-deps: $(WEB_STAMP)

$(WEB_STAMP): $(WEB_ROOT)/package-lock.json $(WEB_ROOT)/package.json
	cd $(WEB_ROOT) && $(NPM) ci --no-audit --no-fund
	@touch $@

face: web-deps
	cd $(WEB_ROOT) && $(NODE) tools/stage-face.mjs

# With a home of its own (tools/test-home.sh): Chromium and PulseAudio leave their folders there.
test-web: face
	cd $(WEB_ROOT) && bash tools/test-home.sh $(NODE) --test tests/web/
