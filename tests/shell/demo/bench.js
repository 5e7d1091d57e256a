// filled by the benchmark
