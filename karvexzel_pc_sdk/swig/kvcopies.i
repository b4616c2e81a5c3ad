// copy.copy and copy.deepcopy of a record give an independent record made by the record's copy
// constructor: a proxy alone would be copied as an alias of the same native record (and a copy of
// a part's proxy would not keep its record alive). Records that cannot be copied refuse, and so
// does pickling, with TypeError.

%define KV_COPYABLE(TYPE)
%newobject TYPE::__kvCopy__;
%extend TYPE {
  TYPE* __kvCopy__() const { return new TYPE(*$self); }
}
%enddef

KV_COPYABLE(KvArray)
KV_COPYABLE(KvCalibratedData)
KV_COPYABLE(KvCanOutputConfiguration)
KV_COPYABLE(KvDataPacket)
KV_COPYABLE(KvDeviceId)
KV_COPYABLE(KvEuler)
KV_COPYABLE(KvFilterProfile)
KV_COPYABLE(KvFingerData)
KV_COPYABLE(KvGloveData)
KV_COPYABLE(KvMatrix)
KV_COPYABLE(KvMatrix3x3)
KV_COPYABLE(KvMessage)
KV_COPYABLE(KvOutputConfiguration)
KV_COPYABLE(KvPortInfo)
KV_COPYABLE(KvPressure)
KV_COPYABLE(KvQuaternion)
KV_COPYABLE(KvSdiData)
KV_COPYABLE(KvSyncSetting)
KV_COPYABLE(KvTimeInfo)
KV_COPYABLE(KvTimeStamp)
KV_COPYABLE(KvUShortVector)
KV_COPYABLE(KvVector)
KV_COPYABLE(KvVector3)
KV_COPYABLE(KvVersion)
KV_COPYABLE(BooleanExit)

// Every record class defined so far; classes defined later that derive from one of them (the
// SDK's device array) inherit the protocol. The array family copies through its own __kvCopy__
// (kvsequenceops.i), which answers with the typed array class.
%pythoncode %{
def _kv_copy(self):
    copied = self.__kvCopy__()
    cls = type(self)
    if type(copied) is not cls and issubclass(cls, type(copied)):
        # A Python subclass keeps its class and its own attributes.
        copied.__class__ = cls
        for key, value in vars(self).items():
            if key not in ("this", "thisown", "_kvOwner"):
                vars(copied)[key] = value
    return copied


def _kv_deepcopy(self, memo):
    import copy
    copied = _kv_copy(self)
    memo[id(self)] = copied
    for key, value in list(vars(copied).items()):
        if key not in ("this", "thisown", "_kvOwner"):
            vars(copied)[key] = copy.deepcopy(value, memo)
    return copied


def _kv_not_copyable(self, *args):
    raise TypeError(f"{type(self).__name__} cannot be copied")


def _kv_not_picklable(self, *args):
    raise TypeError(f"cannot pickle '{type(self).__name__}' object: it holds a native record of the type "
                    "library; copy it with copy.copy or build a new one from its values")


def _kv_install_copy_protocol():
    for cls in list(globals().values()):
        if not isinstance(cls, type) or "thisown" not in vars(cls):
            continue
        copyable = hasattr(cls, "__kvCopy__")
        cls.__copy__ = _kv_copy if copyable else _kv_not_copyable
        cls.__deepcopy__ = _kv_deepcopy if copyable else _kv_not_copyable
        cls.__reduce_ex__ = _kv_not_picklable
        cls.__reduce__ = _kv_not_picklable


_kv_install_copy_protocol()
%}
