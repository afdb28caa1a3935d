#pragma once
// The ratios of the lease-failure benchmark, printed after every run.

void printLeaseFailureRatios();
