// The numbers of the profile line: fixed-point, rounded from the exact binary value, ties to even.
#include "svd_pass/profile.hpp"

#include <gtest/gtest.h>

namespace morva::svd_pass {
namespace {

TEST(Fixed, RoundsTheExactValueWithTiesToEven) {
  EXPECT_EQ(fixed(0.25, 1), "0.2");  // an exact tie goes to the even digit
  EXPECT_EQ(fixed(0.75, 1), "0.8");
  EXPECT_EQ(fixed(2.5, 0), "2");
  EXPECT_EQ(fixed(3.5, 0), "4");
  EXPECT_EQ(fixed(0.35, 1), "0.3");  // 0.35 is stored as 0.34999...
  EXPECT_EQ(fixed(0.45, 1), "0.5");  // 0.45 is stored as 0.45000...01
  EXPECT_EQ(fixed(0.0, 1), "0.0");
  EXPECT_EQ(fixed(1e22, 1), "10000000000000000000000.0");  // never an exponent
  EXPECT_EQ(fixed(123456.0, 0), "123456");
}

TEST(ProfileLine, Layout) {
  Profile profile;
  profile.read_ns = 2'250'000'000;
  profile.fetch_ns = 1'050'000'000;
  profile.bucket_ns = 350'000'000;  // 350000000 * 1e-9 is 0.35000000000000003: 0.4
  profile.multiply_ns = 12'000'000'000;
  EXPECT_EQ(profile_line("xty owned, chunks handed over", 1.25, 4, profile, 1'000'000),
            "svd_pass xty owned, chunks handed over: wall 1.2s on 4 threads; thread-seconds "
            "read+decompress 2.2 (of which sqlite fetch 1.1), bucket 0.4, multiply 12.0; per "
            "entry per thread 5000 ns\n");
  // No entries: divided by 1.
  EXPECT_EQ(profile_line("xb owned", 0.5, 1, Profile{}, 0),
            "svd_pass xb owned: wall 0.5s on 1 threads; thread-seconds read+decompress 0.0 (of "
            "which sqlite fetch 0.0), bucket 0.0, multiply 0.0; per entry per thread 500000000 "
            "ns\n");
}

}  // namespace
}  // namespace morva::svd_pass
