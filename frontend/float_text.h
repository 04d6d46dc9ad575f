// The host's rounding and short text of floats, as the time line prints them.

#ifndef ZEMB_FRONTEND_FLOAT_TEXT_H_
#define ZEMB_FRONTEND_FLOAT_TEXT_H_

#include <string>

namespace zemb {

// The host's round(x, 2): the multiple of 0.01 nearest to the exact binary
// value of |x|, an exact half going away from zero, as the nearest double.
// NaN, infinities and zeros come back unchanged; the sign of a result that
// rounds to zero is kept (round(-0.001, 2) is -0.0).
double RoundHalfAwayTwoDigits(double x);

// The host's str() of a float: 12 significant digits, a whole value keeps
// ".0" ("2.0", "-0.0"), exponent form from 1e11 up for whole values and
// from 1e12 otherwise ("1e+11", "1.23456789012e+12"), "inf", "nan".
std::string ShortFloatText(double x);

}  // namespace zemb

#endif  // ZEMB_FRONTEND_FLOAT_TEXT_H_
