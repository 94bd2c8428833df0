// SPDX-License-Identifier: GPL-3.0-or-later
//
// quorlex-extractor: the worker process that runs the extractor plugins for
// the service (see WorkerLoop.cpp). It is started by the service, never by hand.

#include "WorkerLoop.h"

int main(int argc, char **argv)
{
    return runExtractionWorker(argc, argv);
}
