#include "app/shell/PlainText.h"

namespace tarnvik {

QString plainToolTip(const std::string& text) {
    QString escaped = QString::fromStdString(text).toHtmlEscaped();
    escaped.replace('\n', "<br>");
    return "<qt>" + escaped + "</qt>";
}

} // namespace tarnvik
