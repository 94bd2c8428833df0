// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

/// What makes a part of t_part an attachment, as a condition on its columns: a header line names a file or an attachment, none says inline.
QString attachmentCondition();

/**
 * The service's selection: c_content, c_filename and c_id of the
 * attachments still without a text, or of every one under @p forceAll.
 */
QString attachmentSelection(bool forceAll);
