/*
 * Creates and deletes the Kalman stabilizer for callers that see only the interface.
 */
#include "stabilization/iVideoStabilization.h"

#include "stabilization/cKalmanFilterStabilization.h"

iVideoStabilization::~iVideoStabilization() = default;

iVideoStabilization* iVideoStabilization::Create()
{
    return new cKalmanFilterStabilization();
}

int iVideoStabilization::Destroy(iVideoStabilization* p)
{
    // The virtual destructor lets this base pointer destroy the derived object.
    delete p;
    return 1;
}
