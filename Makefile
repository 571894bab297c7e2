# Two commands set everything up: `make run` and `make test`.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build run test test-sanitize bench fuzz install deb pictures clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@./$(BUILD)/qx71 $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(SAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(SAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX71_SANITIZE=ON

test-sanitize: $(SAN_BUILD)/CMakeCache.txt
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

$(BENCH_BUILD)/CMakeCache.txt:
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQX71_BENCH=ON

bench: $(BENCH_BUILD)/CMakeCache.txt
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	for b in $(BENCH_BUILD)/*_bench; do $$b; done
	tools/session_bench.sh $(BENCH_BUILD)
	tools/bench/qxem_forward_command.sh $(BENCH_BUILD)
	tools/bench/qxem_invert_lateral.sh $(BENCH_BUILD)
	tools/bench/qxem_invert_field.sh $(BENCH_BUILD)
	tools/bench/qxem_clean_command.sh $(BENCH_BUILD)
	tools/bench/qxem_invert_time_lapse.sh $(BENCH_BUILD)
	tools/bench/qxem_wide_command.sh $(BENCH_BUILD)

# The fuzz targets need clang (libFuzzer and the sanitizers); each runs for
# FUZZ_SECONDS on its seeds.
$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DQX71_FUZZ=ON

fuzz: $(FUZZ_BUILD)/CMakeCache.txt
	tools/fuzz/run_all.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD)

# The README's picture, drawn by its own example from the example survey.
pictures: build
	PYTHONPATH=$(BUILD)/python MPLBACKEND=Agg /usr/bin/python3 \
	  python/examples/profile_to_section.py doc/section.png
	PYTHONPATH=$(BUILD)/python MPLBACKEND=Agg /usr/bin/python3 \
	  python/examples/calibration_to_plot.py doc/calibration.png
	cd python/examples && work=$$(mktemp -d) && \
	  ../../$(BUILD)/cli/qxem clean field_day.csv --drift --range HCP10f6400h0:0:200 --rolling 3 -o $$work/clean.csv && \
	  ../../$(BUILD)/cli/qxem invert $$work/clean.csv --layers 2 --lateral 1 -o $$work/models.csv && \
	  ../../$(BUILD)/cli/qxem plot section $$work/models.csv -o ../../doc/field_sections.png && rm -rf $$work
	cd python/examples && work=$$(mktemp -d) && \
	  ../../$(BUILD)/cli/qxem invert --time-lapse --smooth time_lapse_1.csv time_lapse_2.csv -o $$work/change.csv && \
	  PYTHONPATH=../../$(BUILD)/python MPLBACKEND=Agg \
	  ../../$(BUILD)/cli/qxem plot section $$work/change.csv --change -o ../../doc/time_lapse_change.png && rm -rf $$work

# The Debian package $(BUILD)/qx71_<version>_<arch>.deb.
deb: build
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
