#pragma once
// The analytic Jacobian of residual_vector as sparse rows, and its check against central
// differences (TSL_JACCHECK).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "adjust/residual_model.h"

namespace tsl {

struct JacEntry {
  uint32_t col = 0;  // base parameter index, below P0
  double value = 0.0;
};

// One row per residual, in residual_vector's order. The same column may occur more than once
// in a row; consumers add such entries.
struct JacobianRow {
  bool has_height = false;  // the row depends on tie height P0 + height_index
  size_t height_index = 0;
  double height_deriv = 0.0;
  std::vector<JacEntry> entries;
};

// The rows of jacobian_parallel one at a time, for consumers that sum them without holding
// them all: a flight's rows outweigh everything else the adjustment keeps. Rows are numbered
// as in jacobian_parallel. Read-only after construction, so threads may share one.
class JacobianStream {
 public:
  JacobianStream(const AdjustProblem& problem, std::span<const double> params, std::span<const uint8_t> mask);

  size_t row_count() const { return 2 * active_.size() + prior_count_; }
  size_t active_ties() const { return active_.size(); }
  size_t heights() const { return heights_; }
  bool has_heights() const { return poses_.has_heights; }
  // The east and north rows of the k-th active tie (rows 2k and 2k + 1).
  void tie_rows(size_t k, JacobianRow& east, JacobianRow& north) const;
  // Row i, at least 2 x active_ties(): a prior row.
  void prior_row(size_t i, JacobianRow& row) const;
  // The active positions of the ties of tie height j, ascending.
  std::span<const uint32_t> height_ties(size_t j) const {
    return std::span<const uint32_t>(height_ties_).subspan(height_first_[j], height_first_[j + 1] - height_first_[j]);
  }
  // The row of tie height j's prior.
  size_t height_prior_row(size_t j) const { return row_count() - heights_ + j; }

 private:
  const AdjustProblem& problem_;
  std::span<const double> params_;
  PoseState poses_;
  std::vector<Mat3> rot_jac_;       // left Jacobian of each photo's rotation vector
  std::vector<size_t> active_;      // active ties in tie order
  std::vector<uint32_t> height_ties_;   // active positions grouped by tie height
  std::vector<size_t> height_first_;    // per tie height: its first entry in height_ties_, and the end
  size_t heights_ = 0;
  size_t prior_count_ = 0;
};

// Every row at `params` with the ties of `mask`: per active tie its east then its north row
// (built on up to 8 threads), then the prior rows. Rotation columns are the derivatives by the
// rotation-vector components themselves (the chain through exp([w]x)), exact at any w.
std::vector<JacobianRow> jacobian_parallel(const AdjustProblem& problem, std::span<const double> params,
                                           std::span<const uint8_t> mask);

// jacobian_parallel into `rows`, reusing the rows' storage: a solver calls it once per
// iteration on the same list, so its hundreds of megabytes at a few thousand photos are
// allocated once.
void jacobian_rows(const AdjustProblem& problem, std::span<const double> params, std::span<const uint8_t> mask,
                   std::vector<JacobianRow>& rows);

// The outcome of comparing analytic rows with central differences of step 1e-6.
struct JacobianCheck {
  struct Column {
    size_t col = 0;
    double rel = 0.0;  // largest |analytic - numeric| over the largest |numeric| (at least 1e-9)
    double abs = 0.0;
    double mag = 0.0;
  };
  std::vector<Column> columns;  // every base column, then up to 5 tie-height columns
  double worst_rel = 0.0;
  size_t worst_col = 0;
};

// Compares `rows` (the Jacobian at `params` with every tie active) with central differences
// of residual_vector. A row count unlike the residual count is a caller's bug.
JacobianCheck compare_jacobian(const AdjustProblem& problem, std::span<const double> params,
                               std::span<const JacobianRow> rows);

// The vector the check runs at: P0 + tie heights values drawn from xorshift64 (state 12345), the
// ground at -2 m.
std::vector<double> jacobian_check_vector(const AdjustProblem& problem);

// The check's report: one "JACCHECK col ..." line per column above 1e-3, then the worst line.
std::string jacobian_check_text(const JacobianCheck& check, size_t first_height);

// Runs the check on the problem at jacobian_check_vector and writes its report to stderr.
void jacobian_check(const AdjustProblem& problem);

}  // namespace tsl
