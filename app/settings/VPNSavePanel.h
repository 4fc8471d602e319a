#pragma once
// The save panel of an export: where the user puts the file. The system one is Qt's own file
// dialog, window-modal over the export sheet (or a free panel without a window), opened with open()
// and answered through its completion, never a nested event loop.

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnvik {

class VPNSavePanel {
public:
    struct Request {
        std::string fileName;  // suggested, extension included
        std::string extension; // without the dot
    };
    // The chosen file, or none when the panel was cancelled or gave no file.
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~VPNSavePanel() = default;
    // The key window, or the topmost sheet attached to it; none without a key window.
    virtual QWidget* keyWindow() = 0;
    // Shows the panel as a sheet on window, or as a free panel when window is none; returns at once.
    virtual void begin(QWidget* window, const Request& request, Completion completion) = 0;
};

class QtSavePanel final : public VPNSavePanel {
public:
    QWidget* keyWindow() override;
    void begin(QWidget* window, const Request& request, Completion completion) override;
};

} // namespace tarnvik
