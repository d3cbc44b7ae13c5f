#pragma once
// Pieces of the help-request form that stand on their own: the body editor,
// the picture list's cell geometry and the size limit of attached files.

#include <QPixmap>
#include <QPlainTextEdit>

// The body editor: paints as a plain-text edit, then fits its size hint.
class hlpDlgTextEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void paintEvent(QPaintEvent* event) override;
};

struct PictureListGeometry {
    int spacing = 0;     // k: available screen width / 480
    int iconWidth = 0;
    int iconHeight = 0;
    int listHeight = 0;  // minimum and maximum
};
PictureListGeometry pictureListGeometry(int availableScreenWidth, int listWidth, int frameWidth);

// Pictures taller than max(screen height, 1024) are scaled to that height.
int pictureHeightLimit(int screenHeight);
QPixmap fitPictureHeight(const QPixmap& picture, int screenHeight);
