tarnwick_bench(packets DEPS tarnwick_substrate tarnwick_util OpenSSL::Crypto)
