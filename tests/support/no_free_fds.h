// Descriptors run out for this process: its limit drops to a few numbers
// above the highest open descriptor and every free number below it is
// taken, so that the next new descriptor (a socket, an accept, an open)
// fails with EMFILE. The numbers above the highest are there so that
// Leave() has some to give back also when no holes lie below it (a process
// started with only 0, 1 and 2). Everything is given back when it goes.
//
// While it holds, a failing check would itself need a descriptor to
// report: keep what is seen and check it after Release().
//
//   auto starve = std::make_unique<tarn_test::NoFreeDescriptors>();
//   starve->Leave(1);   // one new descriptor can be had
//   starve.reset();
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace tarn_test {

class NoFreeDescriptors {
public:
    NoFreeDescriptors();
    ~NoFreeDescriptors() { Release(); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    // Gives n of the taken numbers back, for n new descriptors.
    void Leave(size_t n);
    void Release();

private:
    rlimit saved_;
    std::vector<int> taken_;
};

}  // namespace tarn_test
