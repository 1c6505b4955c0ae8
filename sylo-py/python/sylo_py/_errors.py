# Exceptions of a file that cannot be opened, or created by a writer: the
# OSError subclass of its cause (errno and filename set, as open() gives
# them), each also a RuntimeError, which these errors were before; their
# text is the module's own ("io error: PATH: REASON"). A format no reader takes is a ValueError
# on every route: PySystem.from_file's is a RuntimeError too, as it was.
import builtins
import errno as _errno
import os as _os


class _Told:
    def __str__(self):
        text = getattr(self, "_text", None)
        return text if text is not None else super().__str__()

    def __reduce__(self):
        # A Dask worker's error reaches the caller whole: type, errno, file, text.
        return _rebuilt, (type(self), self.args, getattr(self, "filename", None), str(self))


def _rebuilt(cls, args, filename, text):
    error = cls(*args, filename) if filename is not None else cls(*args)
    error._text = text
    return error


def _class(base):
    return type(base.__name__, (_Told, base, RuntimeError), {"__module__": __name__})


FileNotFoundError = _class(builtins.FileNotFoundError)
IsADirectoryError = _class(builtins.IsADirectoryError)
NotADirectoryError = _class(builtins.NotADirectoryError)
PermissionError = _class(builtins.PermissionError)
OSError = _class(builtins.OSError)

_BY_ERRNO = {_errno.ENOENT: FileNotFoundError, _errno.EISDIR: IsADirectoryError,
             _errno.ENOTDIR: NotADirectoryError, _errno.EACCES: PermissionError,
             _errno.EPERM: PermissionError}


class UnknownFormatError(_Told, ValueError, RuntimeError):
    pass


def path_error(code, filename, text):
    error = _BY_ERRNO.get(code, OSError)(code, _os.strerror(code), filename)
    error._text = text
    return error
