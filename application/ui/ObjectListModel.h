#pragma once
// ObjectListModel: a list model over QObjects of one type whose roles are
// that type's properties, so a delegate reads `model.name` as it reads a
// property. An item lives as long as its key stays in the list: a
// republished state updates it in place, and rows that come, go or move
// are inserted, removed and moved, so the other delegates (and a slider
// being dragged) survive. Owns its items. Main thread.

#include <QAbstractListModel>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class ObjectListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    ObjectListModel(const QMetaObject& itemType, QObject* parent);
    ~ObjectListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(items_.size()); }
    Q_INVOKABLE QObject* get(int row) const;
    const std::vector<QObject*>& items() const { return items_; }

    /// Brings the list to `size` entries keyed by `keyAt(i)`: an item whose
    /// key is held already is kept (moved if need be) and refreshed by
    /// `update(item, i)`; a new key gets a new item from `make()`, updated
    /// the same way.
    void sync(std::size_t size, const std::function<QString(std::size_t)>& keyAt,
              const std::function<QObject*()>& make, const std::function<void(QObject*, std::size_t)>& update);

signals:
    void countChanged();

private:
    const QMetaObject& itemType_;
    std::vector<QObject*> items_;
    std::vector<QString> keys_;
};
