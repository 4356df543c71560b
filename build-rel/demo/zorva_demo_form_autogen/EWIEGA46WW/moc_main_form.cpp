/****************************************************************************
** Meta object code from reading C++ file 'main_form.h'
**
** Created by: The Qt Meta Object Compiler version 68 (Qt 6.4.2)
**
** WARNING! All changes made in this file will be lost!
*****************************************************************************/

#include <memory>
#include "../../../../demo/main_form.h"
#include <QtCore/qmetatype.h>
#if !defined(Q_MOC_OUTPUT_REVISION)
#error "The header file 'main_form.h' doesn't include <QObject>."
#elif Q_MOC_OUTPUT_REVISION != 68
#error "This file was generated using the moc from 6.4.2. It"
#error "cannot be used with the include files from this version of Qt."
#error "(The moc has changed too much.)"
#endif

#ifndef Q_CONSTINIT
#define Q_CONSTINIT
#endif

// Connects one QWidget subclass to Qt's meta-object system, so that its private slot can be found
// by name and called by number. Constant tables hold the names and the slot's description, and the
// static meta-object ties them to the base class's meta-object and to the static dispatcher. A
// call by number enters through qt_metacall, which lets the base class take its share of the
// numbers before passing what remains to that dispatcher.
QT_BEGIN_MOC_NAMESPACE
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
namespace {
struct qt_meta_stringdata_zorva__TForm1_t {
    uint offsetsAndSizes[6];
    char stringdata0[14];
    char stringdata1[15];
    char stringdata2[1];
};
// Offsets count from the start of the struct, so the size of the offset table is added: with
// 4-byte uints, "Button1Clicked" lies at 24 + 14 = 38. Lengths leave out the terminating zero.
#define QT_MOC_LITERAL(ofs, len) \
    uint(sizeof(qt_meta_stringdata_zorva__TForm1_t::offsetsAndSizes) + ofs), len 
Q_CONSTINIT static const qt_meta_stringdata_zorva__TForm1_t qt_meta_stringdata_zorva__TForm1 = {
    {
        QT_MOC_LITERAL(0, 13),  // "zorva::TForm1"
        QT_MOC_LITERAL(14, 14),  // "Button1Clicked"
        QT_MOC_LITERAL(29, 0)   // ""
    },
    "zorva::TForm1",
    "Button1Clicked",
    ""
};
#undef QT_MOC_LITERAL
} // unnamed namespace

// Positions are indexes into this array: the 14 header values put the slot's row at 14, and its
// six values put the parameters at 20. Names are indexes into the string table, so their order
// there must match.
Q_CONSTINIT static const uint qt_meta_data_zorva__TForm1[] = {

 // content:
      10,       // revision
       0,       // classname
       0,    0, // classinfo
       1,   14, // methods
       0,    0, // properties
       0,    0, // enums/sets
       0,    0, // constructors
       0,       // flags
       0,       // signalCount

 // slots: name, argc, parameters, tag, flags, initial metatype offsets
       1,    0,   20,    2, 0x08,    1 /* Private */,

 // slots: parameters
    QMetaType::Void,

       0        // eod
};

Q_CONSTINIT const QMetaObject zorva::TForm1::staticMetaObject = { {
    QMetaObject::SuperData::link<QWidget::staticMetaObject>(),
    qt_meta_stringdata_zorva__TForm1.offsetsAndSizes,
    qt_meta_data_zorva__TForm1,
    qt_static_metacall,
    nullptr,
    qt_incomplete_metaTypeArray<qt_meta_stringdata_zorva__TForm1_t,
        // Q_OBJECT / Q_GADGET
        QtPrivate::TypeAndForceComplete<TForm1, std::true_type>,
        // method 'Button1Clicked'
        QtPrivate::TypeAndForceComplete<void, std::false_type>
    >,
    nullptr
} };

void zorva::TForm1::qt_static_metacall(QObject *_o, QMetaObject::Call _c, int _id, void **_a)
{
    if (_c == QMetaObject::InvokeMetaMethod) {
        // The cast is unchecked: the caller must pass an object of this class.
        auto *_t = static_cast<TForm1 *>(_o);
        (void)_t;
        switch (_id) {
        case 0: _t->Button1Clicked(); break;
        default: ;
        }
    }
    (void)_a;
}

const QMetaObject *zorva::TForm1::metaObject() const
{
    return QObject::d_ptr->metaObject ? QObject::d_ptr->dynamicMetaObject() : &staticMetaObject;
}

void *zorva::TForm1::qt_metacast(const char *_clname)
{
    if (!_clname) return nullptr;
    // Only the qualified name matches; "TForm1" alone goes on to the base class.
    if (!strcmp(_clname, qt_meta_stringdata_zorva__TForm1.stringdata0))
        return static_cast<void*>(this);
    return QWidget::qt_metacast(_clname);
}

int zorva::TForm1::qt_metacall(QMetaObject::Call _c, int _id, void **_a)
{
    // The base class subtracts its own method count; a negative result means it has handled the
    // call.
    _id = QWidget::qt_metacall(_c, _id, _a);
    if (_id < 0)
        return _id;
    if (_c == QMetaObject::InvokeMetaMethod) {
        if (_id < 1)
            qt_static_metacall(this, _c, _id, _a);
        // Number 0 becomes -1, handled here; 1 becomes 0, a subclass's first method.
        _id -= 1;
    } else if (_c == QMetaObject::RegisterMethodArgumentMetaType) {
        // The slot has no arguments, so an invalid metatype is the answer.
        if (_id < 1)
            *reinterpret_cast<QMetaType *>(_a[0]) = QMetaType();
        _id -= 1;
    }
    return _id;
}
QT_WARNING_POP
QT_END_MOC_NAMESPACE
