// Fixture of the stabilizer tests: an initialised 1920 x 1080 stabilizer, its
// private members through the peer, the log, and a record pre-filled with a
// byte pattern so that any field written by mistake shows.
#ifndef DRIFTSCAPE_TESTS_STABILIZATION_STABILIZERFIXTURE_H
#define DRIFTSCAPE_TESTS_STABILIZATION_STABILIZERFIXTURE_H

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "DriftscapeEngine.h"
#include "stabilization/cKalmanFilterStabilization.h"
#include "stabilization/cKalmanFilterStabilizationTestPeer.h"
#include "support/LogCapture.h"

namespace dstest {

inline const char* const kStabTag = "DRIFTSCAPE_ENGINE KALMAN_STABILIZATION";
inline const unsigned char kRecordPattern = 0x5A;

inline std::unique_ptr<__qelDriftscapeVLTMetaData> patternRecord()
{
    auto r = std::make_unique<__qelDriftscapeVLTMetaData>();
    memset(r.get(), kRecordPattern, sizeof(*r));
    return r;
}

inline std::vector<MotionDelta> constantMotion(int n, MotionDelta m)
{
    return std::vector<MotionDelta>(static_cast<size_t>(n), m);
}

class StabilizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(stab.Initialize(1920, 1080), 0);
        log.clear();
    }

    void send(const std::vector<MotionDelta>& motion)
    {
        for (const MotionDelta& m : motion)
            ASSERT_EQ(stab.sendTransformationMatrix(m.dx, m.dy, m.da), 0);
    }

    bool logged(const char* text) const { return log.has(DS_LOG_INFO, kStabTag, text); }
    int loggedCount(const char* text) const { return log.count(DS_LOG_INFO, kStabTag, text); }

    LogCapture log;  // First: sees every line of the stabilizer.
    cKalmanFilterStabilization stab;
    cKalmanFilterStabilizationTestPeer peer{stab};
};

}  // namespace dstest

#endif  // DRIFTSCAPE_TESTS_STABILIZATION_STABILIZERFIXTURE_H
