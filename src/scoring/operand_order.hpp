// Additions and products whose operand order is fixed. When both operands are NaN, x86's SSE
// arithmetic returns the first one (quietened), so the order decides the sign and payload of a
// NaN result; `+` and `*` leave the compiler free to swap their operands, and kernels compiled
// in different contexts could then disagree on those bits. Writing the instruction out keeps the
// result of every kernel the one it has always been: `first` op `second`, first operand first.
// Elsewhere the plain operators (the NaN rules of other machines are their own).
#pragma once

namespace morva::scoring {

inline double add_first(double first, double second) {
#if defined(__x86_64__) && defined(__SSE2__) && !defined(__AVX__)
  asm("addsd %1, %0" : "+x"(first) : "xm"(second));
  return first;
#elif defined(__x86_64__) && defined(__AVX__)
  double sum;
  asm("vaddsd %2, %1, %0" : "=x"(sum) : "x"(first), "xm"(second));
  return sum;
#else
  return first + second;
#endif
}

inline double multiply_first(double first, double second) {
#if defined(__x86_64__) && defined(__SSE2__) && !defined(__AVX__)
  asm("mulsd %1, %0" : "+x"(first) : "xm"(second));
  return first;
#elif defined(__x86_64__) && defined(__AVX__)
  double product;
  asm("vmulsd %2, %1, %0" : "=x"(product) : "x"(first), "xm"(second));
  return product;
#else
  return first * second;
#endif
}

}  // namespace morva::scoring
