// The lead databases the view benchmarks read, built once into ZK_BENCH_DIR
// (default: the system temp folder) and reused while their row counts match:
// 1,000,000 leads in 200 runs and in 50 runs, and 100,000 leads of one run.
#pragma once

#include <filesystem>

namespace bench {

std::filesystem::path bench_dir();
const std::filesystem::path& big_db();
const std::filesystem::path& fifty_runs_db();
const std::filesystem::path& export_db();

}  // namespace bench
