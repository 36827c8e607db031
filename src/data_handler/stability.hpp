#pragma once
// Whether a recurrence keeps its output bounded, decided exactly from its
// double coefficients.
#include <span>

namespace rdz::data_handler {

// True when every root of z^n - d[0] z^(n-1) - ... - d[n-1] lies strictly
// inside the unit circle, n = d.size(): the recurrence
// v[t] = d[0] v[t-1] + ... + d[n-1] v[t-n] + x[t] then turns a bounded input
// into a bounded output. False when a root lies on the circle or outside it.
//
// Decided on the doubles' exact values, each an integer times a power of two,
// by the Schur-Cohn step-down in integer arithmetic: nothing rounds, however
// close to each other or to the circle the roots lie (a floating-point test
// of clustered roots near 1 cancels far below the doubles' precision).
// Every coefficient must be finite. An empty `d` is true.
bool poles_inside_unit_circle(std::span<const double> d);

}  // namespace rdz::data_handler
