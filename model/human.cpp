/*
 * Gives the person record a Qt parent; destruction needs nothing beyond defaults.
 */
#include "model/human.h"

Human::Human(QObject* parent)
    : QObject(parent)
{
}

Human::~Human() = default;
