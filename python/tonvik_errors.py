class _AudioException:
    def __init__(self, message, audio_error):
        super().__init__(message)
        self._audio_error = audio_error

    @property
    def audio_error(self):
        return self._audio_error


class InvalidArgumentError(_AudioException, ValueError):
    pass


class InvalidStateError(_AudioException, RuntimeError):
    pass


class DeviceNotFoundError(_AudioException, RuntimeError):
    pass


class RecordingPermissionError(_AudioException, RuntimeError):
    pass


class UnsupportedOsVersionError(_AudioException, RuntimeError):
    pass


class DeviceLostError(_AudioException, RuntimeError):
    pass


class BackendError(_AudioException, RuntimeError):
    pass


class UnsupportedFormatError(_AudioException, ValueError):
    pass


class NativeFormatChangedError(_AudioException, RuntimeError):
    pass


class UnsupportedError(_AudioException, RuntimeError):
    pass


class AmbiguousDeviceNameError(_AudioException, RuntimeError):
    pass


for _cls in (
    InvalidArgumentError,
    UnsupportedFormatError,
    InvalidStateError,
    DeviceNotFoundError,
    RecordingPermissionError,
    UnsupportedOsVersionError,
    DeviceLostError,
    BackendError,
    NativeFormatChangedError,
    UnsupportedError,
    AmbiguousDeviceNameError,
):
    _cls.__module__ = "tonvik"
del _cls


# Failures of the whisper-style VAD. The binding sets two attributes on
# every instance it raises: `code` (the failure's name) and
# `terminal_events` (the events that close the consumer's view).
class WhisperVadValidationError(ValueError):
    pass


class WhisperVadRuntimeError(RuntimeError):
    pass


WhisperVadValidationError.__module__ = "tonvik"
WhisperVadRuntimeError.__module__ = "tonvik"
