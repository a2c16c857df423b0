# wsconsole: make run | make test
PORT ?= 8080
CMD  ?= bash -l
BUILD ?= build
JOBS ?= $(shell nproc)

BUILD_DEPS := g++ cmake make libasio-dev zlib1g-dev libisal-dev libssl-dev libgtest-dev netbase
TEST_DEPS  := python3 python3-websockets procps
# An editor for the browser tests of typing into a program with a screen of its own.
TEST_DEPS  += vim-tiny
# The install, manual page, package and deployment tests.
TEST_DEPS  += lintian groff mandoc man-db systemd dpkg-dev openssl

.PHONY: all deps test-deps web-deps configure build build-server run test bench package clean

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

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The server alone: what `make run` needs, without the tests and benchmarks.
build-server: configure
	cmake --build $(BUILD) --target wsconsole -j$(JOBS)

run: build-server
	@echo "Web terminal: open web/index.html?port=$(PORT) in a browser (from disk is fine)"
	$(BUILD)/src/wsconsole -port "$(PORT)" -cmd "$(CMD)"

test: test-deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	$(MAKE) test-sanitize test-tsan

# The full benchmark suite (several minutes); BENCH_ARGS passes options, e.g. --rounds 3.
bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON
	cmake --build $(BUILD) --target wsconsole wsc_bench -j$(JOBS)
	$(BUILD)/bench/wsc_bench --server $(BUILD)/src/wsconsole $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(PKG_BUILD)

# The Debian package, built with Debian's hardening flags in a build directory of its own;
# the .deb lands in $(PKG_OUT). Nothing is installed on this machine.
PKG_BUILD ?= build-deb
PKG_OUT ?= $(PKG_BUILD)/deb
PKG_DEPS := dpkg-dev
package: deps
	@scripts/install-deps.sh $(PKG_DEPS)
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	CXXFLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON
	cmake --build $(PKG_BUILD) --target wsconsole -j$(JOBS)
	scripts/package-deb.sh $(PKG_BUILD) $(PKG_OUT)

# ---- reliability: sanitizers, fuzzing, soak -----------------------------------------------
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := options resize frame deflate http_request
SOAK_SECONDS ?= 300
SOAK_CONCURRENCY ?= 300
FUZZ_DEPS := clang libclang-rt-14-dev
UNIT_TESTS := $(addprefix test_,$(notdir $(wildcard tests/unit/*)))

.PHONY: test-sanitize test-tsan fuzz soak

# The whole suite against AddressSanitizer and UndefinedBehaviorSanitizer builds of the
# server and the tests.
test-sanitize: test-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON -DWSC_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	scripts/sanitized-ctest.sh $(ASAN_BUILD) -j$(JOBS)

# ThreadSanitizer for what runs on several threads: the unit tests (event loops, the idle
# timer, live servers) and the end-to-end session tests against a TSan server.
test-tsan: test-deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON -DWSC_SANITIZE=thread
	cmake --build $(TSAN_BUILD) --target wsconsole $(UNIT_TESTS) -j$(JOBS)
	scripts/sanitized-ctest.sh $(TSAN_BUILD) -j$(JOBS) -L unit
	scripts/sanitized-ctest.sh $(TSAN_BUILD) -j$(JOBS) -R '^e2e_test_session$$'

# Each fuzz target for FUZZ_SECONDS, starting from its corpus in tests/fuzz/corpus; inputs
# found on the way stay in $(FUZZ_BUILD)/corpus, a failing one in $(FUZZ_BUILD)/crash-*.
fuzz: deps
	@scripts/install-deps.sh $(FUZZ_DEPS)
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON \
	  -DWSC_SANITIZE=address,undefined -DWSC_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target $(addprefix fuzz_,$(FUZZ_TARGETS)) -j$(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/crash-$$t- $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t \
	    > $(FUZZ_BUILD)/fuzz-$$t.log 2>&1; rc=$$?; \
	  grep -E '^(Done [0-9]+ runs|stat::new_units_added|==[0-9]+==|SUMMARY|Test unit written)' $(FUZZ_BUILD)/fuzz-$$t.log; \
	  [ $$rc = 0 ] || { echo "fuzz_$$t failed (log: $(FUZZ_BUILD)/fuzz-$$t.log)"; exit 1; }; \
	done

# Hundreds of concurrent sessions of every kind of client for SOAK_SECONDS.
soak: build
	$(BUILD)/tests/soak/wsc_soak --server $(BUILD)/src/wsconsole --seconds $(SOAK_SECONDS) --concurrency $(SOAK_CONCURRENCY)
