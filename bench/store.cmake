tarnwick_bench(store DEPS tarnwick_store tarnwick_substrate tarnwick_model tarnwick_util SQLite::SQLite3)
