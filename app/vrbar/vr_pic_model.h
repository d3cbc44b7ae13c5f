#pragma once
// The pictures attached to a help request: up to five, each kept whole for
// sending and as a framed thumbnail for the form's list, plus a placeholder
// tile (dashed frame, green plus) as the last row while fewer than five are
// attached.

#include <QAbstractListModel>
#include <QJsonArray>
#include <QList>
#include <QPixmap>
#include <QSize>

class QAbstractItemView;

struct PictureEntry {
    QPixmap* picture = nullptr;   // none for the placeholder
    QPixmap* thumbnail = nullptr;
};

class VRPicModel : public QAbstractListModel {
public:
    static constexpr int kMaxPictures = 5;

    explicit VRPicModel(QAbstractItemView* view, QObject* parent = nullptr);
    ~VRPicModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool insertRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    // Attaches a picture; a null pixmap takes a screenshot of the primary
    // screen. False when the list is full or has no placeholder yet.
    bool addPicture(const QPixmap& pixmap);
    void addPlaceholder();
    void removePlaceholder();
    // Row of the placeholder, -1 when there is none.
    int firstFreeRow() const;
    const QPixmap* picture(int row) const;
    // {"data": Base64 PNG, "format": "png"} per picture, in row order; with a
    // scale below 1 each picture is first made that much smaller.
    QJsonArray attachmentsJson(double scale = 1.0);

private:
    static void drawFrame(QPixmap& pixmap, const QPen& pen);
    static void freeEntry(PictureEntry& entry);

    QList<PictureEntry> entries;
    QSize iconSize;
    QAbstractItemView* view;
};
