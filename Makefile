# wsconsole: make run | make test
PORT ?= 8080
CMD  ?= bash -l
BUILD ?= build
JOBS ?= $(shell nproc)

BUILD_DEPS := g++ cmake make libasio-dev zlib1g-dev libssl-dev libgtest-dev netbase
TEST_DEPS  := python3 python3-websockets procps

.PHONY: all deps test-deps web-deps build run test bench clean

all: build

deps:
	@scripts/install-deps.sh $(BUILD_DEPS)

test-deps: deps web-deps
	@scripts/install-deps.sh $(TEST_DEPS)

# The browser, interop and reverse-proxy tests: a piece that cannot be installed is
# reported here, and the tests that need it report themselves as skipped.
WEB_DEPS := chromium nginx
web-deps: node_modules/.package-lock.json
	@for pkg in $(WEB_DEPS); do scripts/install-deps.sh $$pkg || \
	  echo "WARNING: $$pkg could not be installed; the tests that need it will be skipped"; done

node_modules/.package-lock.json: package.json package-lock.json
	@command -v npm >/dev/null || scripts/install-deps.sh nodejs npm || true
	@npm ci --no-audit --no-fund --loglevel=error || \
	  echo "WARNING: npm ci failed; the browser and interop tests will be skipped"

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS)

run: build
	@echo "Web terminal: open examples/web/index.html?port=$(PORT) in a browser (from disk is fine)"
	$(BUILD)/src/wsconsole -port "$(PORT)" -cmd "$(CMD)"

test: test-deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The full benchmark suite (several minutes); BENCH_ARGS passes options, e.g. --rounds 3.
bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON
	cmake --build $(BUILD) --target wsconsole wsc_bench -j$(JOBS)
	$(BUILD)/bench/wsc_bench --server $(BUILD)/src/wsconsole $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
