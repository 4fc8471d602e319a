#pragma once
// Fixed texts of the editor's views are localisation keys whose English text is the key itself.

#include "app/client/L10n.h"

#include <QString>

namespace tarnvik {

inline QString localized(const QString& key) { return QString::fromStdString(L10n::text(key.toStdString())); }

} // namespace tarnvik
