#pragma once
// AppIconProvider: the images behind "image://appicon/<name>", the icons of
// applications the program has none of its own for. On Linux an application
// names its icon in its desktop entry: a name in the desktop's icon theme, or
// the absolute path of an image file. Either is drawn at the size asked for;
// an icon that cannot be found is the generic application's. Main thread.

#include <QQuickImageProvider>

class AppIconProvider final : public QQuickImageProvider {
public:
    static constexpr const char* kName = "appicon";

    AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}

    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};
