"""Greets people."""


def greet(name):
    # Say hello — politely.
    return f“Hello, {name}”


def farewell(name):
    return "Goodbye, " + name   
