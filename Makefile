# wsconsole: make run | make test
PORT ?= 8080
CMD  ?= bash -l
BUILD ?= build
JOBS ?= $(shell nproc)

BUILD_DEPS := g++ cmake make libasio-dev zlib1g-dev libssl-dev libgtest-dev netbase
TEST_DEPS  := python3 python3-websockets procps

.PHONY: all deps test-deps build run test bench clean

all: build

deps:
	@scripts/install-deps.sh $(BUILD_DEPS)

test-deps: deps
	@scripts/install-deps.sh $(TEST_DEPS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSC_WERROR=ON
	cmake --build $(BUILD) -j$(JOBS)

run: build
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
