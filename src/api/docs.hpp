// Docstrings of the six pairwise functions: signature line, "--", then the documentation.
#pragma once

namespace kestrova::api::docs {

extern const char* const pairwise_rf_from_newick_iter;
extern const char* const pairwise_rf_with_snapshots_from_newick_iter;
extern const char* const pairwise_wrf_with_snapshots_from_newick_iter;
extern const char* const pairwise_kf_with_snapshots_from_newick_iter;
extern const char* const pairwise_wrf_from_newick_iter;
extern const char* const pairwise_kf_from_newick_iter;

}  // namespace kestrova::api::docs
