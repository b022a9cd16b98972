#include "application/ui/ObjectListModel.h"

#include <QMetaProperty>
#include <algorithm>
#include <unordered_set>

namespace {
// Role numbers are the property's index past QObject's own, after the
// "item" role that hands over the object itself.
constexpr int kItemRole = Qt::UserRole;
}  // namespace

ObjectListModel::ObjectListModel(const QMetaObject& itemType, QObject* parent)
    : QAbstractListModel(parent), itemType_(itemType) {}

// The items are children of the model and go with it.
ObjectListModel::~ObjectListModel() = default;

int ObjectListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> ObjectListModel::roleNames() const {
    QHash<int, QByteArray> roles{{kItemRole, "item"}};
    for (int i = itemType_.propertyOffset(); i < itemType_.propertyCount(); ++i) {
        roles.insert(kItemRole + 1 + i - itemType_.propertyOffset(), itemType_.property(i).name());
    }
    return roles;
}

QVariant ObjectListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    QObject* item = items_[static_cast<std::size_t>(index.row())];
    if (role == kItemRole) return QVariant::fromValue(item);
    const int property = role - kItemRole - 1 + itemType_.propertyOffset();
    if (property < itemType_.propertyOffset() || property >= itemType_.propertyCount()) return {};
    return itemType_.property(property).read(item);
}

QObject* ObjectListModel::get(int row) const {
    return row >= 0 && row < count() ? items_[static_cast<std::size_t>(row)] : nullptr;
}

void ObjectListModel::sync(std::size_t size, const std::function<QString(std::size_t)>& keyAt,
                           const std::function<QObject*()>& make,
                           const std::function<void(QObject*, std::size_t)>& update) {
    std::vector<QString> keys;
    keys.reserve(size);
    for (std::size_t i = 0; i < size; ++i) keys.push_back(keyAt(i));
    const int before = count();

    // Rows whose key went: removed, the last first so positions hold.
    const std::unordered_set<QString> wanted(keys.begin(), keys.end());
    for (std::size_t i = keys_.size(); i-- > 0;) {
        if (wanted.contains(keys_[i])) continue;
        const int row = static_cast<int>(i);
        beginRemoveRows({}, row, row);
        QObject* gone = items_[i];
        items_.erase(items_.begin() + row);
        keys_.erase(keys_.begin() + row);
        endRemoveRows();
        // A delegate may still hold the item until it is destroyed itself.
        gone->deleteLater();
    }

    // Then each position in turn gets its key: the row holding it moves
    // up, or a new row is inserted.
    for (std::size_t i = 0; i < size; ++i) {
        const int row = static_cast<int>(i);
        if (i < keys_.size() && keys_[i] == keys[i]) {
            update(items_[i], i);
            emit dataChanged(index(row), index(row));
            continue;
        }
        const auto held = std::find(keys_.begin() + row, keys_.end(), keys[i]);
        if (held != keys_.end()) {
            const int from = static_cast<int>(held - keys_.begin());
            beginMoveRows({}, from, from, {}, row);
            std::rotate(items_.begin() + row, items_.begin() + from, items_.begin() + from + 1);
            std::rotate(keys_.begin() + row, keys_.begin() + from, keys_.begin() + from + 1);
            endMoveRows();
            update(items_[i], i);
            emit dataChanged(index(row), index(row));
            continue;
        }
        QObject* item = make();
        item->setParent(this);
        update(item, i);
        beginInsertRows({}, row, row);
        items_.insert(items_.begin() + row, item);
        keys_.insert(keys_.begin() + row, keys[i]);
        endInsertRows();
    }

    // Repeated keys leave rows over at the end.
    if (keys_.size() > size) {
        beginRemoveRows({}, static_cast<int>(size), static_cast<int>(keys_.size()) - 1);
        for (std::size_t i = size; i < items_.size(); ++i) items_[i]->deleteLater();
        items_.resize(size);
        keys_.resize(size);
        endRemoveRows();
    }
    if (count() != before) emit countChanged();
}
