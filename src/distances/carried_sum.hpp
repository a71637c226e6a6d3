// Sums carried with the rounding errors of their additions (two-sum), for the direct sums of
// the weighted distances and the private sums of the tree rows they take.
#pragma once

namespace kestrova {

// A sum carried with the rounding errors of its additions (two-sum), the errors summed apart.
// On terms of one sign the pair ends within about a unit in the last place of the sum, however
// many terms it took: the errors are each below half a unit of a partial sum, and their own sum
// is off by a share of them too small to reach the last place.
// Why 2^-51 holds for a directly summed cell: each term is off by at most u = 2^-53 (WRF, one
// difference) or 3u (KF, a difference squared); the carried sum of K terms of one sign on its
// longest chain adds u plus (K u)^2, below u / 32 for K < 2^24; KF's root halves the error of
// the sum and rounds once more. WRF stays within about 2u, KF within about 3u.
// The core is built with -ffp-contract=off: contracting any step here would break the exactness
// of the errors.
template <class V>
struct Carried {
  V sum;
  V carry;
};

template <class V>
inline __attribute__((always_inline)) void carried_add(Carried<V>& s, const V& e) {
  const V next = s.sum + e;
  const V e_part = next - s.sum;
  // The error stays off the chain of the running sum, so the loop runs at its speed.
  s.carry = s.carry + ((s.sum - (next - e_part)) + (e - e_part));
  s.sum = next;
}

// a becomes a + b. By reference: a vector passed or returned by value would depend on whether
// AVX is enabled for the function.
template <class V>
inline __attribute__((always_inline)) void carried_join(Carried<V>& a, const Carried<V>& b) {
  a.carry = a.carry + b.carry;
  carried_add(a, b.sum);
}

}  // namespace kestrova
