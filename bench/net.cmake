tarnwick_bench(net DEPS tarnwick_net tarnwick_door tarnwick_util)
target_compile_definitions(bench_net PRIVATE TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
