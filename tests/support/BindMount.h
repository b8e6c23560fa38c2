// A bind mount for a test's life (needs CAP_SYS_ADMIN; check mounted() and
// skip where it is not allowed). Unmounted, detached when busy, however the
// test ends, so no clean-up ever walks into the mounted directory.
#ifndef DRIFTSCAPE_TESTS_SUPPORT_BINDMOUNT_H
#define DRIFTSCAPE_TESTS_SUPPORT_BINDMOUNT_H

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dstest {

class BindMount {
public:
    BindMount(const std::string& from, const std::string& at) : mAt(at)
    {
        mMounted = mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!mMounted)
            mError = strerror(errno);
    }
    ~BindMount()
    {
        if (mMounted && umount(mAt.c_str()) != 0)
            umount2(mAt.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool mounted() const { return mMounted; }
    // Why mounting failed, for the skip message.
    std::string skipReason() const { return "cannot bind-mount here (needs CAP_SYS_ADMIN): " + mError; }

private:
    std::string mAt;
    std::string mError;
    bool mMounted = false;
};

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_SUPPORT_BINDMOUNT_H
