import restiva_sdk


def test_version_and_docstring():
    assert restiva_sdk.__version__ == "0.6.0"
    assert restiva_sdk.__doc__ == "Python module definition"
    assert restiva_sdk.__all__[0] == "__version__"
