// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Sends a standard descriptor (1 or 2) to a temporary file for the life of
// the object, so that what the library writes on it can be read back.
class StreamCapture
{
public:
    explicit StreamCapture(int fd)
        : m_fd(fd)
    {
        std::fflush(nullptr);
        if (!m_file.open()) {
            qFatal("cannot create the capture file");
        }
        m_saved = ::dup(m_fd);
        ::dup2(m_file.handle(), m_fd);
    }

    ~StreamCapture()
    {
        restore();
    }

    // Restores the descriptor and returns everything written meanwhile.
    QByteArray take()
    {
        restore();
        QFile reader(m_file.fileName());
        if (!reader.open(QIODevice::ReadOnly)) {
            return {};
        }
        return reader.readAll();
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(nullptr);
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    int m_fd;
    int m_saved = -1;
    QTemporaryFile m_file;
};
