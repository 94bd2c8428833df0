// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>

/**
 * For the lifetime of the object, what a C library prints with printf()
 * goes nowhere instead of to standard output, which in the extraction
 * worker carries its replies to the service. libytnef reports every damaged
 * stream that way.
 */
class SilencedStdout
{
public:
    SilencedStdout();
    ~SilencedStdout();

    SilencedStdout(const SilencedStdout &) = delete;
    SilencedStdout &operator=(const SilencedStdout &) = delete;

private:
    FILE *m_saved;
};
