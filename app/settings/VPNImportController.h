#pragma once
// One import of VPN definitions from a file the user chose: the file is read and, unless it is
// password-protected, decoded off the main thread; a protected file waits for its password. The
// controller writes and installs nothing; the chosen definition is handed on for review.

#include "app/authoring/VPNDefinition.h"
#include "app/support/Executor.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik {

class VPNImportController : public QObject {
    Q_OBJECT
public:
    // Starts reading the file at once; busy until the read (and the decode of a file that is not
    // protected) has ended.
    VPNImportController(Executor& executor, const std::filesystem::path& url, QObject* parent = nullptr);
    ~VPNImportController() override;

    const std::vector<VPNDefinition>& definitions() const { return definitions_; }
    const std::vector<std::string>& notices() const { return notices_; }
    bool encrypted() const { return encrypted_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& password() const { return password_; }
    int selected() const { return selected_; }
    const std::string& fileName() const { return fileName_; }

    // What the import view writes through its bindings.
    void setPassword(std::string password);
    void setSelected(int index);

    // Decodes the protected file with the typed password; ignored while busy.
    void unlock();
    // Ends the import: every result still on its way is dropped.
    void discard();

signals:
    void changed();

private:
    void decode(std::function<void()> then);

    Executor& executor_;
    Generation generation_;
    std::string fileName_;
    std::string input_;

    std::vector<VPNDefinition> definitions_;
    std::vector<std::string> notices_;
    bool encrypted_ = false;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::string password_;
    int selected_ = 0;
};

} // namespace tarnvik
