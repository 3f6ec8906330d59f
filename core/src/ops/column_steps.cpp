// Elementwise forward and reverse loops of the expression steps (see column_steps.hpp). A scalar
// operand has stride 0, so its adjoint receives the sum over rows. A row whose adjoint is 0 (a
// branch where() did not take) pushes nothing, so an infinite derivative there (log at 0) does
// not turn into NaN.
#include "ops/column_steps.hpp"

namespace vorpex::column_steps {

using namespace elementwise;

void unary_forward(UnaryFn fn, OperandView a, double* y, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) y[i] = unary_value(fn, a.x[i * a.stride]);
}

void unary_backward(UnaryFn fn, OperandView a, const double* y, const double* gy,
                    std::size_t rows) {
  if (a.g == nullptr) return;
  for (std::size_t i = 0; i < rows; ++i) {
    if (gy[i] == 0.0) continue;
    a.g[i * a.stride] += gy[i] * unary_derivative(fn, a.x[i * a.stride], y[i]);
  }
}

void binary_forward(BinaryFn fn, OperandView a, OperandView b, double* y, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    y[i] = binary_value(fn, a.x[i * a.stride], b.x[i * b.stride]);
  }
}

void binary_backward(BinaryFn fn, OperandView a, OperandView b, const double* gy,
                     std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    if (gy[i] == 0.0) continue;
    double da = 0.0, db = 0.0;
    binary_partials(fn, a.x[i * a.stride], b.x[i * b.stride], da, db);
    if (a.g != nullptr) a.g[i * a.stride] += gy[i] * da;
    if (b.g != nullptr) b.g[i * b.stride] += gy[i] * db;
  }
}

void power_forward(double k, OperandView a, double* y, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) y[i] = power_value(a.x[i * a.stride], k);
}

void power_backward(double k, OperandView a, const double* gy, std::size_t rows) {
  if (a.g == nullptr) return;
  for (std::size_t i = 0; i < rows; ++i) {
    if (gy[i] == 0.0) continue;
    a.g[i * a.stride] += gy[i] * power_derivative(a.x[i * a.stride], k);
  }
}

void compare_forward(CompareOp op, OperandView a, OperandView b, double* y, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    y[i] = compare(op, a.x[i * a.stride], b.x[i * b.stride]) ? 1.0 : 0.0;
  }
}

// The branch not taken is not read, so a NaN or infinity there (log of a negative number in a
// guarded branch) does not reach the value or the derivatives.
void where_forward(OperandView c, OperandView t, OperandView f, double* y, std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    y[i] = c.x[i * c.stride] != 0.0 ? t.x[i * t.stride] : f.x[i * f.stride];
  }
}

void where_backward(OperandView c, OperandView t, OperandView f, const double* gy,
                    std::size_t rows) {
  for (std::size_t i = 0; i < rows; ++i) {
    OperandView& taken = c.x[i * c.stride] != 0.0 ? t : f;
    if (taken.g != nullptr) taken.g[i * taken.stride] += gy[i];
  }
}

void rows_backward(const OperandView* operands, std::size_t k, std::size_t rows, const double* p,
                   double X) {
  for (std::size_t j = 0; j < k; ++j) {
    const OperandView& o = operands[j];
    if (o.g == nullptr) continue;
    for (std::size_t i = 0; i < rows; ++i) o.g[i * o.stride] += X * p[i * k + j];
  }
}

}  // namespace vorpex::column_steps
