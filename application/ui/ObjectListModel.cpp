#include "application/ui/ObjectListModel.h"

#include <QMetaProperty>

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
    if (keys == keys_) {
        for (std::size_t i = 0; i < size; ++i) update(items_[i], i);
        if (size > 0) emit dataChanged(index(0), index(count() - 1));
        return;
    }
    const bool countChanges = keys.size() != keys_.size();
    beginResetModel();
    std::vector<QObject*> old = std::move(items_);
    items_.clear();
    for (std::size_t i = 0; i < size; ++i) {
        QObject* item = make();
        item->setParent(this);
        update(item, i);
        items_.push_back(item);
    }
    keys_ = std::move(keys);
    endResetModel();
    // Delegates still holding an old item let go of it at the reset.
    for (QObject* item : old) item->deleteLater();
    if (countChanges) emit countChanged();
}
