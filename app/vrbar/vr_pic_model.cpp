#include "vr_pic_model.h"

#include "tray_utils.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonObject>
#include <QPainter>
#include <QScreen>

#include <algorithm>

VRPicModel::VRPicModel(QAbstractItemView* view, QObject* parent) : QAbstractListModel(parent), view(view) {}

VRPicModel::~VRPicModel()
{
    for (PictureEntry& e : entries)
        freeEntry(e);
}

void VRPicModel::freeEntry(PictureEntry& entry)
{
    delete entry.picture;
    delete entry.thumbnail;
    entry.picture = nullptr;
    entry.thumbnail = nullptr;
}

int VRPicModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return std::min(static_cast<int>(entries.size()), kMaxPictures);
}

QVariant VRPicModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() > kMaxPictures - 1 || index.row() >= entries.size() ||
        role != Qt::DecorationRole)
        return QVariant();
    return QIcon(*entries.at(index.row()).thumbnail);
}

bool VRPicModel::insertRows(int, int, const QModelIndex&)
{
    return true; // rows come only through addPicture and addPlaceholder
}

void VRPicModel::drawFrame(QPixmap& pixmap, const QPen& pen)
{
    QPainter painter(&pixmap);
    painter.setPen(pen);
    const int p = pen.width() > 0 ? pen.width() : 1;
    const int w = pixmap.width();
    const int h = pixmap.height();
    painter.drawLine(0, 0, w - p, 0);
    painter.drawLine(w - p, 0, w - p, h - p);
    painter.drawLine(w - p, h - p, 0, h - p);
    painter.drawLine(0, h - p, 0, 0);
}

void VRPicModel::addPlaceholder()
{
    if (view)
        iconSize = view->iconSize();
    const int w = iconSize.width();
    const int h = iconSize.height();
    auto* tile = new QPixmap(iconSize.isValid() && !iconSize.isEmpty() ? iconSize : QSize(1, 1));
    tile->fill(Qt::white);
    QPen dashed(QColor(0, 0, 0, 255), 1, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin);
    drawFrame(*tile, dashed);
    {
        QPainter painter(tile);
        painter.setPen(QPen(QColor(50, 205, 50, 255), w / 10, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        const int cx = w / 2;
        const int cy = h / 2;
        const int a = h / 5 + 2;
        painter.drawLine(cx - a, cy, cx + a, cy);
        painter.drawLine(cx, cy - a, cx, cy + a);
    }
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    entries.append(PictureEntry{nullptr, tile});
    endInsertRows();
}

bool VRPicModel::addPicture(const QPixmap& pixmap)
{
    const int n = entries.size();
    if (n == 0 || n > kMaxPictures || firstFreeRow() < 0)
        return false;
    QPixmap shot;
    if (pixmap.isNull()) {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen)
            return false; // nothing to grab
        QCoreApplication::processEvents();
        QGuiApplication::sync();
        const QRect g = screen->geometry();
        shot = screen->grabWindow(0, g.x(), g.y(), g.width(), g.height());
        if (shot.isNull())
            return false;
    } else {
        shot = pixmap;
    }
    auto* picture = new QPixmap(shot);
    auto* thumbnail = new QPixmap(shot.scaled(iconSize.isEmpty() ? QSize(1, 1) : iconSize, Qt::IgnoreAspectRatio,
                                              Qt::SmoothTransformation));
    drawFrame(*thumbnail, QPen(QColor(105, 105, 105, 255), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    if (firstFreeRow() == kMaxPictures - 1)
        removePlaceholder();
    const int row = n - 1;
    beginInsertRows(QModelIndex(), row, row);
    entries.insert(row, PictureEntry{picture, thumbnail});
    endInsertRows();
    return true;
}

void VRPicModel::removePlaceholder()
{
    const int r = firstFreeRow();
    if (r < 0)
        return;
    beginRemoveRows(QModelIndex(), r, r);
    freeEntry(entries[r]);
    entries.removeAt(r);
    endRemoveRows();
}

bool VRPicModel::removeRows(int row, int count, const QModelIndex& parent)
{
    const int n = entries.size();
    if (parent.isValid() || count != 1 || row < 0 || row >= n || n <= 1 || !entries.at(row).picture)
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    freeEntry(entries[row]);
    entries.removeAt(row);
    endRemoveRows();
    if (firstFreeRow() < 0)
        addPlaceholder();
    return true;
}

int VRPicModel::firstFreeRow() const
{
    for (int i = 0; i < entries.size(); ++i)
        if (!entries.at(i).picture)
            return i;
    return -1;
}

const QPixmap* VRPicModel::picture(int row) const
{
    if (row < 0 || row >= entries.size())
        return nullptr;
    return entries.at(row).picture;
}

QJsonArray VRPicModel::attachmentsJson(double scale)
{
    QJsonArray attachments;
    for (int i = 0; i < entries.size(); ++i) {
        QCoreApplication::processEvents();
        if (i >= entries.size() || !entries.at(i).picture)
            continue;
        QJsonObject o;
        QImage image = entries.at(i).picture->toImage();
        if (scale < 1.0)
            image = image.scaled(std::max(1, qRound(image.width() * scale)), std::max(1, qRound(image.height() * scale)),
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        o.insert(QStringLiteral("data"), Corvanta::Tray::imageToBase64Png(image, -1));
        o.insert(QStringLiteral("format"), QStringLiteral("png"));
        attachments.append(o);
    }
    return attachments;
}
