#pragma once

#include <linux/udp.h>

// The UDP segmentation (GSO) and receive-offload (GRO) options, for kernel
// headers older than the kernels that have them.
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
