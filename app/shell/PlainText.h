#pragma once
// Text from outside (VPN names, error sentences) is shown as written, never as markup.

#include <QLabel>
#include <QString>

#include <string>
#include <vector>

namespace tarnvik {

// As a tooltip: escaped, so it shows as written, with its line breaks.
QString plainToolTip(const std::string& text);

// A label that shows its text as written.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// A text with bidirectional controls, closed into an isolate of its own, so its overrides and
// embeddings end where it ends and cannot reorder the text around it. Other texts are returned as
// they are.
QString isolated(const QString& text);
std::string isolated(const std::string& text);

// A one-line label of outside text that never asks for more width than its row gives it: what does
// not fit is drawn ending in "…". Line breaks show as spaces, and a text longer than any row could
// show is cut before it is measured. The whole text stays with fullText() and is the label's
// tooltip while it is cut.
class ElidedLabel final : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    ElidedLabel(const QString& text, QWidget* parent);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    // Whether the shown text is cut.
    bool elided() const { return elided_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The label started or stopped eliding.
    void elisionChanged(bool elided);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void measure();

    QString full_;
    // The part of full_ that could ever be shown on one line, with line breaks as spaces.
    QString line_;
    bool elided_ = false;
};

// Keeps the tooltip of widget (a row whose labels take no mouse) at hint, preceded by the whole
// text of each of labels that is cut.
void showWhole(QWidget* widget, const std::vector<ElidedLabel*>& labels, const std::string& hint);

} // namespace tarnvik
