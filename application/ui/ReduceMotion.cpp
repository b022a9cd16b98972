/*
 * Keeps two optional answers, one fed by the portal and one parsed from kdeglobals, and combines
 * them when value() is called. Both feeds go through setDesktop(), which stores an answer and
 * calls onChange if it differs from the stored one. The program's own setting outranks both but is
 * not watched, so changing it raises no onChange.
 */
#include "application/ui/ReduceMotion.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"

namespace {

const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");

}  // namespace

ReduceMotion::ReduceMotion(QObject* parent) : QObject(parent), animations_(kGnomeInterface, kEnableAnimations) {
    animations_.onValue = [this](const QVariant& value) { setDesktop(gnome_, fromEnableAnimations(value)); };
    // This first read is silent, because onChange cannot be set before the constructor returns;
    // the owner has to ask value() for the starting state.
    readKde();
    watchKde();
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] {
        readKde();
        watchKde();  // an editor that replaces the file ends the watch
    });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        readKde();
        watchKde();
    });
}

bool ReduceMotion::value() const {
    if (const auto setting = UserDefaults::standard().object(kDefaultsKey)) {
        // A stored value of another type is logged once per object and then treated as if it were
        // not set.
        if (const bool* forced = setting->boolean()) return *forced;
        if (!reportedSetting_) {
            reportedSetting_ = true;
            SystemLog::log(std::string("[playback] The setting ") + kDefaultsKey +
                           " is neither true nor false; following the desktop");
        }
    }
    // A KDE session may run GNOME's portal back end, which then answers with
    // GNOME's default; either desktop asking for less motion is enough.
    return gnome_.value_or(false) || kde_.value_or(false);
}

QString ReduceMotion::kdeGlobalsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kdeglobals");
}

// The sense is inverted: animations enabled (true) gives false. A value that is not a boolean
// gives nullopt, which value() counts as no wish.
std::optional<bool> ReduceMotion::fromEnableAnimations(const QVariant& value) {
    const QVariant plain = PortalSetting::unwrap(value);
    if (plain.userType() != QMetaType::Bool) return std::nullopt;
    return !plain.toBool();
}

std::optional<bool> ReduceMotion::fromKdeGlobals(const QString& path) {
    // Read directly: QSettings keeps files cached and can miss a rewrite
    // within the same second.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    QString group;
    std::optional<bool> reduce;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const auto equals = line.indexOf(QLatin1Char('='));
        // The key counts only inside the [KDE] group; the same key under another heading, or
        // before the first one, is skipped.
        if (group != QStringLiteral("KDE") || equals < 0 ||
            line.left(equals).trimmed() != QStringLiteral("AnimationDurationFactor")) {
            continue;
        }
        bool ok = false;
        const double factor = line.mid(equals + 1).trimmed().toDouble(&ok);
        // Factor 0 gives true and 0.5 gives false. The last matching line wins, so one that is not
        // a number also clears an earlier answer.
        reduce = ok ? std::optional<bool>(factor == 0) : std::nullopt;
    }
    return reduce;
}

void ReduceMotion::readKde() { setDesktop(kde_, fromKdeGlobals(kdeGlobalsPath())); }

void ReduceMotion::watchKde() {
    const QString path = kdeGlobalsPath();
    // The folder is watched too, so that a file created later is noticed.
    const QString folder = QFileInfo(path).absolutePath();
    // This runs again after every event, so paths already watched are left out, and so are missing
    // ones, which the watcher cannot take.
    if (QFileInfo::exists(folder) && !watcher_.directories().contains(folder)) watcher_.addPath(folder);
    if (QFileInfo::exists(path) && !watcher_.files().contains(path)) watcher_.addPath(path);
}

void ReduceMotion::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    animations_.settingChanged(group, key, value);
}

void ReduceMotion::setDesktop(std::optional<bool>& source, std::optional<bool> value) {
    // The optionals are compared, not their effect: going from nullopt to false calls onChange
    // although value() stays the same.
    if (source == value) return;
    source = value;
    if (onChange) onChange();
}
